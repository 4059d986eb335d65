// Command dispatch through a real IPC client: the worker on temporary sockets holding the real
// pass-through, reboot and upgrade plugins, the command audit posted to the fake audit service, and
// the platform's application API faked.
#include "types/commands.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/qzlog/qzlog.h"
#include "internal/util/settings.h"
#include "pkg/ipc/client.h"
#include "pkg/ipc/metadata.h"
#include "pkg/remote/worker.h"
#include "plugin/apiv1/plugin.h"
#include "plugin/apps/plugin.h"
#include "testing/fakeplatform/local_platform.h"
#include "testing/support/support.h"

namespace voq::pkg::remote {
namespace {

using namespace std::chrono_literals;
using internal::task::ContextPtr;
using testing::fakeplatform::Answer;
using testing::fakeplatform::FakePlatform;
using testing::fakeplatform::LocalPlatform;
using testing::support::Eventually;

// The twin plugin's command as the table reaches it.
class ClearingTwin : public types::Plugin, public types::TwinCommands {
 public:
  void DesiredHandler(const std::string&, const std::string&, const std::string&) override {}
  // Echoes the id and the payload, so a test can see that the dispatch passed both on unchanged.
  types::CommandResult DoTwinClearCommand(const types::CommandContext&, const std::string& id, const std::string&,
                                          const std::string& payload) override {
    return {200, "cleared " + id + " " + payload, std::nullopt};
  }
  Result<> DeleteConnection(const std::string&) override { return {}; }
  std::vector<ipc::MonitorResponse> GetMonitor() override { return {}; }
  // The name under which getCmds looks for the twin commands; SetUp adds the plugin under the same
  // one.
  std::string GetName() override { return "devicedb"; }
  Result<> InitAPIs(internal::web::Router&) override { return {}; }
  Result<> RestartConnection(const std::string&) override { return {}; }
  Result<> Start() override { return {}; }
  Result<> Stop(const ContextPtr&) override { return {}; }
};

// Gives each test a running worker and a client connected to it as connection "voq-1", with the
// sockets in the fake platform's folder. Commands thus pass through real IPC, and their effects
// are read back from the fakes.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto local = LocalPlatform::Start("commands");
    ASSERT_TRUE(local) << local.error().message();
    local_ = std::move(*local);
    platform_ = &local_->platform();
    dir_ = local_->folder();

    // Installed before the worker and its plugins are made. The socket paths go into the worker's
    // options as well, and the client dials the remote control one, so all three must agree.
    auto setting = internal::util::DefaultCloudSetting(false, "t0k");
    setting.UnixSock = dir_ + "/connMgmt.sock";
    setting.RemoteCtrlUnixSock = dir_ + "/remotectrl.sock";
    // Sends the plugins' application API calls to the fake, where a test scripts the answers.
    setting.AppmanIP = platform_->app_address();
    internal::util::SetCloudSettingForTesting(setting);

    WorkerOptions options;
    options.unix_sock = setting.UnixSock;
    options.remote_ctrl_sock = setting.RemoteCtrlUnixSock;
    options.remote_api_prefix = setting.RemoteAPIPrefix;
    options.stop_bound = 1s;
    worker_ = Worker::Manager(options);
    // DirectCmd posts an audit event only while this hook is set; without it Audited would stay
    // empty.
    worker_->PostCommandReceive = [](const std::string& name, const std::string& payload, const std::string& reply,
                                     const std::optional<Error>& error) {
      internal::qzlog::PostCommandReceive(name, payload, reply, error);
    };
    // No plugin is added as "message uploader" and the two OS update hooks stay unset: the first
    // test relies on their four commands being unknown.
    worker_->AddPlugin("devicedb",
                       [](const ContextPtr&, types::RemoteWorker&) { return std::make_shared<ClearingTwin>(); });
    worker_->AddPlugin("appman", plugin::apps::New);
    worker_->AddPlugin("apiV1", plugin::apiv1::New);
    worker_->Start(dir_ + "/ready");

    // Made after Start, which brings up the socket it connects to. The connection id given here is
    // the one the commands run with.
    client_ = std::make_unique<ipc::Client>(dir_ + "/remotectrl.sock");
    ASSERT_TRUE(client_->Connect(
        {{ipc::kMetadataType, {ipc::kTypeConnection}}, {ipc::kMetadataConnectionID, {"voq-1"}}}, 100ms));
  }

  // Taken down in reverse order: the client before the worker it calls, the worker before the
  // platform and folder it uses. The check on worker_ covers a SetUp that ended early, when no
  // worker was made.
  void TearDown() override {
    client_.reset();
    if (worker_) worker_->Stop();
    worker_.reset();
    local_.reset();
  }

  // A call that fails outright is reported and gives code 0 with an empty text, which no test
  // expects, so the comparison in the test fails too instead of reading a missing reply.
  std::pair<int, std::string> Command(const std::string& name, const std::string& payload) {
    const auto reply = client_->DirectCmd(name, payload);
    EXPECT_TRUE(reply.has_value()) << name;
    if (!reply) return {0, ""};
    return {static_cast<int>(reply->statecode()), reply->payload()};
  }

  // The command audit events received, as their decoded details.
  std::vector<nlohmann::json> Audited() {
    std::vector<nlohmann::json> details;
    for (const auto& entry : platform_->audit().entries()) {
      const auto event = nlohmann::json::parse(entry);
      // The detail is JSON text inside a JSON event, hence the second parse. Events with another
      // id are passed over.
      if (event["auditId"] == "CM01") details.push_back(nlohmann::json::parse(event["detail"].get<std::string>()));
    }
    return details;
  }

  // A raw call whose metadata is exactly the given one.
  grpc::Status RawCall(const ipc::Metadata& md, const std::string& name, ipc::CmdReply& reply) {
    // A channel of its own, because client_ was connected with a connection id and these calls
    // must be able to go without one.
    auto channel = grpc::CreateChannel("unix://" + dir_ + "/remotectrl.sock", grpc::InsecureChannelCredentials());
    auto stub = ipc::ExportEngine::NewStub(channel);
    grpc::ClientContext call;
    ipc::AttachMetadata(call, md);
    // A handler that never answers then fails the test after 20 seconds instead of hanging it.
    call.set_deadline(std::chrono::system_clock::now() + 20s);
    ipc::CmdReqest request;
    request.set_name(name);
    return stub->DirectCmd(&call, request, &reply);
  }

  std::unique_ptr<LocalPlatform> local_;
  // Points into local_, so it is valid only until TearDown resets that.
  FakePlatform* platform_ = nullptr;
  std::string dir_;
  std::unique_ptr<Worker> worker_;
  std::unique_ptr<ipc::Client> client_;
};

// The audited commands run first and in a fixed order, since their events are checked by index
// afterwards.
TEST_F(CommandsTest, RowsAnswerAndOnlyAuditedRowsPostTheirEvent) {
  // The command names the path as "/system/hostname"; the request reaches the fake with "/api/v1"
  // in front.
  platform_->app().script("GET", "/api/v1/system/hostname", Answer::Json(200, R"({"data":"device-1"})"));
  // The password is there for the audit check below, which expects it masked.
  EXPECT_EQ(Command("orvanta-api-v1", R"({"path":"/system/hostname","method":"GET","requestBody":{"password":"pw"}})"),
            std::pair(200, std::string(R"({"data":"device-1"})")));
  EXPECT_EQ(Command("orvanta-api-v1", R"({"path":"/auth","method":"GET"})"),
            std::pair(400, std::string("request is not allowed")));
  EXPECT_EQ(Command("system-reboot", "{}"), std::pair(200, std::string("rebooting")));
  EXPECT_EQ(Command("orvanta-software-upgrade-check", ""), std::pair(200, std::string(R"({"count":0,"data":[]})")));
  // With nothing to upgrade the body is the same as for the check, but asking for the upgrade
  // itself counts as a failure and gives 400.
  EXPECT_EQ(Command("orvanta-software-upgrade", ""), std::pair(400, std::string(R"({"count":0,"data":[]})")));

  const auto audited = Audited();
  // Stops the test on a wrong count, as the lines below index into the list.
  ASSERT_EQ(audited.size(), 5u);
  EXPECT_EQ(audited[0]["commandName"], "orvanta-api-v1");
  // The payload is recorded as text and has to be parsed before its password can be looked at.
  EXPECT_EQ(nlohmann::json::parse(audited[0]["commandPayload"].get<std::string>())["requestBody"]["password"], "***");
  EXPECT_EQ(audited[0]["commandResponse"], R"({"data":"device-1"})");
  // Exactly name, payload and response: a command that succeeded has no errorMessage field.
  EXPECT_EQ(audited[0].size(), 3u);
  EXPECT_EQ(audited[1]["errorMessage"], "request is not allowed");
  EXPECT_EQ(audited[2]["commandName"], "system-reboot");
  EXPECT_EQ(audited[2]["commandResponse"], "rebooting");
  EXPECT_EQ(audited[3]["commandName"], "orvanta-software-upgrade-check");
  // The event carries the error's text with its prefix, whereas the caller got only the JSON
  // behind it.
  EXPECT_EQ(audited[4]["errorMessage"], R"(get upgrade info error: {"count":0,"data":[]})");

  // Rows that are not audited, forwarded commands and unknown names post nothing.
  EXPECT_EQ(Command("twin-clear", R"(["a"])"), std::pair(200, std::string(R"(cleared voq-1 ["a"])")));
  EXPECT_EQ(Command("deregister-connection", ""),
            std::pair(400, std::string("remove connection, but input id is empty")));
  EXPECT_EQ(Command("foo", "{}"), std::pair(400, std::string("unknown command input")));
  // Rows whose unit the worker does not hold are unknown.
  for (const char* name : {"message-policy-get", "message-policy-put", "checkUpdate", "triggerUpdate"}) {
    // These names give the same answer as "foo": a row left out of the table cannot be told from a
    // name that never existed.
    EXPECT_EQ(Command(name, "{}"), std::pair(400, std::string("unknown command input"))) << name;
  }
  // Still the five from above: none of the seven commands since then added an event.
  EXPECT_EQ(Audited().size(), 5u);
}

TEST_F(CommandsTest, ServiceCommandsReachTheServiceRoute) {
  // The route runs on the HTTP server's thread.
  std::mutex mutex;
  // The route holds references to this string and the mutex, so it may run only while the test
  // body does; Command returns after the route has answered.
  std::string body;
  // The worker forwards the command to its own HTTP server: the API prefix, then "/commands/",
  // then the command's name.
  worker_->Router().group("/api/v1/remotectl/commands").PUT("/voq-export", [&](internal::web::Call& call) {
    {
      std::lock_guard lock(mutex);
      body = call.request().body;
    }
    call.json_text(200, R"({"data":"upload configuration success"})");
  });
  const std::string payload = R"({"uploadUrl":"https://bucket.example.com/x?sig=1"})";
  // On success the caller gets only the text inside "data", not the JSON around it.
  EXPECT_EQ(Command("voq-export", payload), std::pair(200, std::string("upload configuration success")));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(body, payload);
  }

  // A refusal by the route: its status and its whole body.
  worker_->Router().group("/api/v1/remotectl/commands").PUT("/voq-import", [&](internal::web::Call& call) {
    call.json_text(400, R"({"error":{"code":400,"message":"invalid request body, err:EOF"}})");
  });
  EXPECT_EQ(Command("voq-import", ""),
            std::pair(400, std::string(R"({"error":{"code":400,"message":"invalid request body, err:EOF"}})")));
  // Forwarded commands have no row and so no audit flag: neither the success nor the refusal was
  // posted.
  EXPECT_TRUE(Audited().empty());
}

TEST_F(CommandsTest, ConnectionIDComesFromTheCallsMetadata) {
  ipc::CmdReply reply;
  // Without the id the gRPC call itself fails, so the reason is read from the status and not from
  // the reply.
  auto status = RawCall({}, "foo", reply);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.error_message(), "empty connection id");

  // An empty value passes: the command runs with an empty connection id.
  status = RawCall({{ipc::kMetadataConnectionID, {""}}}, "twin-clear", reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply.statecode(), 200);
  // Two spaces: the one after "cleared" and the one before the payload, with the empty id between
  // them and an empty payload behind.
  EXPECT_EQ(reply.payload(), "cleared  ");
}

}  // namespace
}  // namespace voq::pkg::remote
