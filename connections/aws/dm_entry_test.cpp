// The AWS IoT connection against a real mosquitto broker (TLS 1.2, client certificates required)
// and the real worker on temporary sockets. A test "cloud" client on the same broker plays the
// cloud's side: it answers shadow gets, sends deltas and jobs, and watches what the device
// publishes.
#include "connections/aws/dm_entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "connections/aws/root_ca.h"
#include "connections/cloud/errors.h"
#include "internal/base/file.h"
#include "internal/orvanta/certmgmt/tls_certificate.h"
#include "internal/queue/queue.h"
#include "internal/util/settings.h"
#include "pkg/ipc/client.h"
#include "pkg/ipc/control.h"
#include "pkg/remote/worker.h"
#include "testing/mosquitto/broker.h"
#include "testing/mosquitto/cloud_subscriber.h"
#include "testing/mosquitto/connack_server.h"
#include "testing/mosquitto/pki.h"
#include "testing/mosquitto/process.h"
#include "testing/support/support.h"
#include "types/commands.h"
#include "types/types.h"

namespace voq::connections::aws {
namespace {

namespace tm = ::voq::testing::mosquitto;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using internal::task::Context;
using internal::task::ContextPtr;
using pkg::ipc::MessageData;

constexpr auto kBound = 20s;  // only reached when something is broken

using ::voq::testing::support::Eventually;

struct Document {
  std::string key;
  std::string data;
  bool operator==(const Document&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Document& d) {
  return out << "{" << d.key << ", " << d.data << "}";
}

class TestTwin : public types::Plugin, public types::TwinCommands {
 public:
  void DesiredHandler(const std::string&, const std::string& key, const std::string& data) override {
    std::lock_guard lock(mutex_);
    documents_.push_back({key, data});
  }
  types::CommandResult DoTwinClearCommand(const types::CommandContext&, const std::string&, const std::string&,
                                          const std::string&) override {
    return {200, "cleared", std::nullopt};
  }
  Result<> DeleteConnection(const std::string&) override { return {}; }
  std::vector<pkg::ipc::MonitorResponse> GetMonitor() override { return {}; }
  std::string GetName() override { return "devicedb"; }
  Result<> InitAPIs(internal::web::Router&) override { return {}; }
  Result<> RestartConnection(const std::string&) override { return {}; }
  Result<> Start() override { return {}; }
  Result<> Stop(const ContextPtr&) override { return {}; }

  std::vector<Document> Documents() {
    std::lock_guard lock(mutex_);
    return documents_;
  }
  // Waits until count documents arrived; the ones after `from`.
  std::vector<Document> WaitDocuments(std::size_t from, std::size_t count) {
    EXPECT_TRUE(Eventually([&] { return Documents().size() >= from + count; }))
        << "documents so far: " << Documents().size();
    auto all = Documents();
    if (all.size() < from) return {};
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
  }

 private:
  std::mutex mutex_;
  std::vector<Document> documents_;
};

// The reboot plugin: refuses every reboot, and remembers what it was asked.
class TestAPI : public types::Plugin, public types::APIv1Commands {
 public:
  types::CommandResult DoOrvantaAPIv1(const types::CommandContext&, const std::string&, const std::string&,
                                      const std::string&) override {
    return {200, "{}", std::nullopt};
  }
  types::CommandResult DoSystemRebootCommand(const types::CommandContext&, const std::string&, const std::string& name,
                                             const std::string& payload) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(name + " " + payload);
    return {400, "reboot refused", Error("reboot refused")};
  }
  Result<> DeleteConnection(const std::string&) override { return {}; }
  std::vector<pkg::ipc::MonitorResponse> GetMonitor() override { return {}; }
  std::string GetName() override { return "apiV1"; }
  Result<> InitAPIs(internal::web::Router&) override { return {}; }
  Result<> RestartConnection(const std::string&) override { return {}; }
  Result<> Start() override { return {}; }
  Result<> Stop(const ContextPtr&) override { return {}; }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The cloud's side on the broker: sees every thing topic and every device-to-cloud topic.
class Cloud {
 public:
  Cloud(const tm::Certificates& certs, int port) {
    auto started = tm::CloudSubscriber::Start(certs, port, {"$aws/things/#", "dev/#"}, kBound);
    EXPECT_TRUE(started) << started.error().message();
    if (started) subscriber_ = std::move(*started);
  }

  void Publish(const std::string& topic, const std::string& payload) {
    ASSERT_TRUE(subscriber_);
    auto sent = subscriber_->Publish(topic, payload, kBound);
    EXPECT_TRUE(sent) << topic;
  }
  std::vector<mqtt::Message> Seen(const std::string& topic) {
    return subscriber_ ? subscriber_->Received(topic) : std::vector<mqtt::Message>{};
  }
  // The first message on topic at or after position `from` among that topic's messages.
  std::optional<mqtt::Message> WaitFor(const std::string& topic, std::size_t from = 0) {
    std::optional<mqtt::Message> found;
    Eventually([&] {
      auto seen = Seen(topic);
      if (seen.size() > from) found = seen[from];
      return found.has_value();
    });
    EXPECT_TRUE(found.has_value()) << "nothing on " << topic;
    return found;
  }
  std::size_t Count() { return subscriber_ ? subscriber_->Received().size() : 0; }

 private:
  std::unique_ptr<tm::CloudSubscriber> subscriber_;
};

// Reads the connection's Message stream at the worker, as the store does.
class StoreSide {
 public:
  explicit StoreSide(pkg::ipc::ConnnectionCliPtr entry) : entry_(std::move(entry)) {
    reader_ = std::thread([this] {
      const auto reader = entry_->Reader();
      while (auto message = reader->Recv(Context::Background())) received_.Push(std::move(*message));
    });
  }
  ~StoreSide() { reader_.join(); }
  std::optional<MessageData> Next() { return received_.Pop(Context::WithTimeout(Context::Background(), kBound)); }
  std::string Ask(const MessageData& word) {
    EXPECT_TRUE(entry_->SendMessage(word));
    auto answer = Next();
    return answer ? answer->data() : "no answer";
  }

 private:
  pkg::ipc::ConnnectionCliPtr entry_;
  internal::queue::Queue<MessageData> received_{1000};
  std::thread reader_;
};

class DmEntryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_dir_ = std::make_unique<tm::TempDir>("aws-test");
    certs_ = std::make_unique<tm::Certificates>(tm::MakeCertificates(pki_dir_->path()));
    broker_ = std::make_unique<tm::Broker>(pki_dir_->path(), *certs_);
  }
  static void TearDownTestSuite() {
    broker_.reset();
    certs_.reset();
    pki_dir_.reset();
  }

  void SetUp() override {
    if (!broker_->Running()) broker_->Restart();
    dir_ = std::make_unique<tm::TempDir>("aws-entry");
    auto setting = internal::util::DefaultCloudSetting(false, "");
    setting.UnixSock = (dir_->path() / "connMgmt.sock").string();
    setting.RemoteCtrlUnixSock = (dir_->path() / "remotectrl.sock").string();
    setting.ConfigFolderPath = (dir_->path() / "conf").string();
    fs::create_directories(setting.ConfigFolderPath);
    internal::util::SetCloudSettingForTesting(setting);

    pkg::remote::WorkerOptions options;
    options.unix_sock = setting.UnixSock;
    options.remote_ctrl_sock = setting.RemoteCtrlUnixSock;
    options.remote_api_prefix = setting.RemoteAPIPrefix;
    options.stop_bound = 1s;
    worker_ = pkg::remote::Worker::Manager(options);
    twin_ = std::make_shared<TestTwin>();
    api_ = std::make_shared<TestAPI>();
    worker_->AddPlugin("devicedb", [this](const ContextPtr&, types::RemoteWorker&) { return twin_; });
    worker_->AddPlugin("apiV1", [this](const ContextPtr&, types::RemoteWorker&) { return api_; });
    worker_->Start((dir_->path() / "ready").string());
  }

  void TearDown() override {
    group_.reset();
    entry_.reset();  // stops it: the connection's stream ends, and the store side's reader with it
    store_.reset();
    worker_->Stop();
    worker_.reset();
    dir_.reset();
  }

  // The service's settings for the test broker.
  static aws::Connection Settings(const std::string& device_id = "device-1") {
    aws::Connection conn;
    conn.Host = "localhost";
    conn.Port = 8883;
    conn.DeviceID = device_id;
    conn.RootCaPath = certs_->ca.cert.string();
    conn.CertPath = certs_->client.cert.string();
    conn.KeyPath = certs_->client.key.string();
    conn.KeepAlive = 60;
    conn.SupportTwin = true;
    conn.ConnectionID = "voq-1";
    conn.Origin = "VOQ App";
    conn.Category = "voq";
    conn.Shadows = {{"applications", {"applications", "application-voq-dashboard"}}};
    return conn;
  }
  Defaults TestDefaults(int port = 0) {
    Defaults defaults;
    defaults.port = port == 0 ? broker_->port() : port;
    defaults.report_spacing = 300ms;
    defaults.restart_delay = 0ms;
    defaults.restart_process = [this](const internal::util::Entry&, const std::string& message) {
      std::lock_guard lock(mutex_);
      restarts_.push_back(message);
    };
    defaults.callbacks.send_interval = 10ms;
    defaults.callbacks.connect_interval = 100ms;
    return defaults;
  }
  void Make(const aws::Connection& conn, Defaults defaults) {
    {
      std::lock_guard lock(mutex_);
      statuses_.clear();
    }
    entry_ = New(conn, std::move(defaults));
    entry_->SetOnStatusChangeCallback([this](int status) {
      std::lock_guard lock(mutex_);
      statuses_.push_back(status);
    });
  }
  std::vector<int> Statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  std::vector<std::string> Restarts() {
    std::lock_guard lock(mutex_);
    return restarts_;
  }
  pkg::ipc::ConnnectionCliPtr WorkerEntry() {
    pkg::ipc::ConnnectionCliPtr entry;
    EXPECT_TRUE(Eventually([&] { return (entry = worker_->GetClientPool().Get("voq-1")) != nullptr; }));
    return entry;
  }
  // A message group's IPC client of the connection.
  pkg::ipc::Client& Group() {
    group_ = std::make_unique<pkg::ipc::Client>((dir_->path() / "remotectrl.sock").string());
    const pkg::ipc::Metadata md = {{pkg::ipc::kMetadataType, {pkg::ipc::kTypePlugin}},
                                   {pkg::ipc::kMetadataConnectionID, {"voq-1"}},
                                   {pkg::ipc::kMetadataOrigin, {"message-group:voq-1:1"}}};
    EXPECT_TRUE(group_->Connect(md, 100ms));
    return *group_;
  }
  static pkg::ipc::ReportedReply Doc(const std::string& data) {
    pkg::ipc::ReportedReply reply;
    reply.set_data(data);
    return reply;
  }

  static inline std::unique_ptr<tm::TempDir> pki_dir_;
  static inline std::unique_ptr<tm::Certificates> certs_;
  static inline std::unique_ptr<tm::Broker> broker_;

  std::unique_ptr<tm::TempDir> dir_;
  std::unique_ptr<pkg::remote::Worker> worker_;
  std::shared_ptr<TestTwin> twin_;
  std::shared_ptr<TestAPI> api_;
  std::shared_ptr<DmEntry> entry_;
  std::unique_ptr<pkg::ipc::Client> group_;
  std::unique_ptr<StoreSide> store_;
  std::mutex mutex_;
  std::vector<int> statuses_;
  std::vector<std::string> restarts_;
};

const char* const kThing = "$aws/things/device-1";

std::string T(const std::string& rest) {
  return std::string(kThing) + rest;
}

TEST_F(DmEntryTest, CarriesTwinJobsAndMessagesAndComesBackAfterTheBrokerReturns) {
  auto cloud = std::make_unique<Cloud>(*certs_, broker_->port());
  Make(Settings(), TestDefaults());
  ASSERT_TRUE(entry_->Start());
  auto at_worker = WorkerEntry();
  ASSERT_TRUE(Eventually([&] { return at_worker->Status.load(); })) << "status 0 reached the worker";
  // The service's callback runs right after the worker's state route, in the same task.
  ASSERT_TRUE(Eventually([&] { return Statuses() == std::vector<int>{0}; }));

  // The set-up's requests, with empty payloads, after every subscription.
  for (const std::string& topic :
       {T("/shadow/get"), T("/shadow/name/applications/get"), T("/jobs/get"), T("/jobs/$next/get")}) {
    auto request = cloud->WaitFor(topic);
    ASSERT_TRUE(request) << topic;
    EXPECT_EQ(request->Payload, "") << topic;
  }
  const std::string log = broker_->Log();
  for (const std::string filter :
       {"/shadow/get/accepted", "/shadow/update/rejected", "/shadow/update/delta", "/shadow/name/+/get/accepted",
        "/shadow/name/+/update/rejected", "/shadow/name/+/update/delta", "/jobs/notify-next", "/jobs/$next/get/+",
        "/jobs/+/update/accepted", "/jobs/+/update/rejected"}) {
    EXPECT_NE(log.find("device-1 1 " + T(filter) + "\n"), std::string::npos) << "not subscribed: " << filter;
  }
  EXPECT_EQ(log.find("tunnels/notify"), std::string::npos);

  // Desired documents, complete and partial, from the classic and the named shadow.
  cloud->Publish(T("/shadow/get/accepted"), R"({"state":{"desired":{"a":1},"reported":{"a":0}},"version":3})");
  cloud->Publish(T("/shadow/name/applications/get/accepted"), R"({"state":{"desired":{"applications":[1]}}})");
  cloud->Publish(T("/shadow/update/delta"), R"({"state":{"b":2},"version":4})");
  cloud->Publish(T("/shadow/name/applications/update/delta"), R"({"state":{"applications":[2]},"version":5})");
  cloud->Publish(T("/shadow/update/rejected"), R"({"code":404,"message":"No shadow exists"})");
  cloud->Publish(T("/shadow/update/rejected"), R"({"code":400,"message":"bad"})");
  cloud->Publish(T("/shadow/name/applications/update/rejected"), R"({"code":404})");
  EXPECT_EQ(twin_->WaitDocuments(0, 5), (std::vector<Document>{{"$completeDesired", R"({"a":1})"},
                                                               {"", R"({"applications":[1]})"},
                                                               {"", R"({"b":2})"},
                                                               {"", R"({"applications":[2]})"},
                                                               {"$completeDesired", ""}}));

  // A reported document from the worker: the named shadow's members move out of the classic one.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(worker_->Reported(
      "voq-1", Doc(R"({"x":1,"applications":[{"n":"app","v":"1.0"}],"application-voq-dashboard":{"on":true}})")));
  auto classic = cloud->WaitFor(T("/shadow/update"));
  auto named = cloud->WaitFor(T("/shadow/name/applications/update"));
  ASSERT_TRUE(classic && named);
  EXPECT_EQ(classic->Payload, R"({"state":{"reported":{"x":1},"desired":{"x":1}}})");
  EXPECT_EQ(named->Payload,
            R"({"state":{"reported":{"application-voq-dashboard":{"on":true},"applications":[{"n":"app","v":"1.0"}]},)"
            R"("desired":{"application-voq-dashboard":{"on":true},"applications":[{"n":"app","v":"1.0"}]}}})");
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms) << "reported documents are spaced";
  ASSERT_TRUE(Eventually([&] { return entry_->GetCallBacks()->GetMonitorData().LatestReportedState == "success"; }));

  // Only moved members: nothing for the classic shadow. Too long or no JSON: nothing at all.
  EXPECT_EQ(entry_->Report(R"({"applications":[]})"), 0);
  named = cloud->WaitFor(T("/shadow/name/applications/update"), 1);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->Payload, R"({"state":{"reported":{"applications":[]},"desired":{"applications":[]}}})");
  EXPECT_EQ(entry_->Report(R"({"k":")" + std::string(4072, 'a') + R"("})"), -1) << "8194 bytes wrapped";
  EXPECT_EQ(entry_->Report(R"({"k":")" + std::string(4071, 'a') + R"("})"), 0) << "8192 bytes wrapped";
  EXPECT_EQ(entry_->Report("not json"), -1);
  ASSERT_TRUE(cloud->WaitFor(T("/shadow/update"), 1));
  EXPECT_EQ(cloud->Seen(T("/shadow/update"))[1].Payload.size(), 8192u);

  // A job runs through the worker's command dispatch; the update says SUCCEEDED even for 400.
  cloud->Publish(T("/jobs/job-1/update/accepted"), R"({"timestamp":1})");
  cloud->Publish(T("/jobs/$next/get/accepted"), R"({"timestamp":2})");
  cloud->Publish(T("/jobs/notify-next"),
                 R"({"execution":{"jobId":"job-1","jobDocument":{"name":"system-reboot","payload":{}},)"
                 R"("executionNumber":2,"versionNumber":5}})");
  auto update = cloud->WaitFor(T("/jobs/job-1/update"));
  ASSERT_TRUE(update);
  EXPECT_EQ(update->Payload,
            "{\n\t\t\"status\": \"SUCCEEDED\",\n\t\t\"statusDetails\": {\"data\":\"reboot refused\"},\n"
            "\t\t\"expectedVersion\": 5,\n\t\t\"executionNumber\": 2,\n\t\t\"includeJobExecutionState\": false,\n"
            "\t\t\"includeJobDocument\": false,\n\t\t\"stepTimeoutInMinutes\": 1\n\t}");
  EXPECT_EQ(api_->Calls(), std::vector<std::string>{"system-reboot {}"});
  EXPECT_EQ(entry_->GetCallBacks()->GetMonitorData().LatestCommandCode, 400);
  // A job id that would change the update's topic is refused; the next job still runs.
  cloud->Publish(T("/jobs/$next/get/accepted"),
                 R"({"execution":{"jobId":"a/b","jobDocument":{"name":"twin-clear","payload":"x"}}})");
  cloud->Publish(T("/jobs/notify-next"),
                 R"({"execution":{"jobId":"job-2","jobDocument":{"name":"twin-clear","payload":"x"},)"
                 R"("executionNumber":1,"versionNumber":1}})");
  update = cloud->WaitFor(T("/jobs/job-2/update"));
  ASSERT_TRUE(update);
  EXPECT_NE(update->Payload.find(R"("statusDetails": {"data":"cleared"},)"), std::string::npos);
  EXPECT_TRUE(cloud->Seen(T("/jobs/a/b/update")).empty());

  // Device-to-cloud messages from a message group go out at QoS 1.
  auto& group = Group();
  ASSERT_TRUE(group.SendMsg(100000000000000001, 1700000000000, {}, "dev/data", R"({"v":1})"));
  auto data = cloud->WaitFor("dev/data");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->Payload, R"({"v":1})");
  EXPECT_EQ(data->QoS, 1);

  // The broker dies: status 1 reaches the worker and the service; messages go back to the store.
  cloud.reset();
  broker_->Kill();
  ASSERT_TRUE(Eventually([&] { return !at_worker->Status.load(); }));
  ASSERT_TRUE(Eventually([&] { return Statuses() == std::vector<int>{0, 1}; })) << Statuses().size();
  EXPECT_EQ(cloud::GetError(Statuses().back())->message(), "failed");
  store_ = std::make_unique<StoreSide>(at_worker);
  EXPECT_EQ(store_->Ask(pkg::ipc::RegisterReceiverRequest()), "register-ok");
  ASSERT_TRUE(group.SendMsg(100000000000000002, 1700000000001, {}, "dev/data", "while down"));
  auto back = store_->Next();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->messageid(), 100000000000000002);
  EXPECT_EQ(back->data(), "while down");
  // A reported document that fails to go out is noted: the next connect asks for the whole twin.
  EXPECT_EQ(entry_->Report(R"({"x":2})"), 1);
  EXPECT_EQ(entry_->GetCallBacks()->GetMonitorData().LatestReportedState, "failed");

  // Reconnecting while the broker is still away reports 2 only.
  auto failed = entry_->Reconnect();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), entry_->ErrorMessage());
  EXPECT_EQ(Statuses(), (std::vector<int>{0, 1, 2}));

  broker_->Restart();
  cloud = std::make_unique<Cloud>(*certs_, broker_->port());
  const std::size_t documents = twin_->Documents().size();
  ASSERT_TRUE(entry_->Reconnect());
  ASSERT_TRUE(Eventually([&] { return at_worker->Status.load(); }));
  ASSERT_TRUE(cloud->WaitFor(T("/jobs/$next/get"))) << "the topics are set up again";
  EXPECT_EQ(twin_->WaitDocuments(documents, 1), (std::vector<Document>{{"$completeDesired", ""}}));
  EXPECT_EQ(Statuses(), (std::vector<int>{0, 1, 2, 0}));
  ASSERT_TRUE(group.SendMsg(100000000000000003, 1700000000002, {}, "dev/data", "after"));
  ASSERT_TRUE(cloud->WaitFor("dev/data"));

  // Stopping deregisters the connection and reports the closed link.
  group_.reset();
  ASSERT_TRUE(entry_->Stop());
  EXPECT_EQ(worker_->GetClientPool().Get("voq-1"), nullptr);
  EXPECT_EQ(Statuses().back(), 1);
  EXPECT_TRUE(Restarts().empty());
}

TEST_F(DmEntryTest, ReconnectWhileTheBrokerIsAwayFailsAtOnceAndTheNetworkThreadRests) {
  tm::TempDir folder("aws-away");
  tm::Broker broker(folder.path(), *certs_);
  Make(Settings(), TestDefaults(broker.port()));
  ASSERT_TRUE(entry_->Start());
  ASSERT_TRUE(Eventually([&] { return Statuses() == std::vector<int>{0}; }));
  broker.Kill();
  ASSERT_TRUE(Eventually([&] { return Statuses() == std::vector<int>{0, 1}; }));

  // The service's passes while the broker stays away: each is one refused dial, reported as
  // status 2 with the socket's reason before the connect wait runs out, and nothing runs in
  // between. A connect that spun would use a core for the whole wait of each pass.
  const long before = tm::ThreadTicks(mqtt::kNetworkThreadName);
  for (int pass = 0; pass < 3; ++pass) {
    auto failed = entry_->Reconnect();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "connection refused") << "pass " << pass;
    EXPECT_EQ(entry_->ErrorMessage(), "connection refused");
  }
  EXPECT_LT(tm::ThreadTicks(mqtt::kNetworkThreadName) - before, 100) << "clock ticks of the network thread";
  EXPECT_EQ(Statuses(), (std::vector<int>{0, 1, 2, 2, 2}));

  broker.Restart();
  ASSERT_TRUE(entry_->Reconnect());
  ASSERT_TRUE(Eventually([&] { return Statuses() == std::vector<int>{0, 1, 2, 2, 2, 0}; }));
  ASSERT_TRUE(entry_->Stop());
}

TEST_F(DmEntryTest, BrokerWithACertificateForAnotherHostIsRefused) {
  tm::TempDir folder("aws-wrong-host");
  tm::BrokerOptions options;
  options.ca_file = certs_->ca.cert;
  options.cert_file = certs_->wrong_name_server.cert;
  options.key_file = certs_->wrong_name_server.key;
  tm::Broker wrong(folder.path(), options);
  Make(Settings(), TestDefaults(wrong.port()));
  auto started = entry_->Start();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message(), "connection timeout");
  EXPECT_EQ(started.error().message(), entry_->ErrorMessage());
  EXPECT_EQ(Statuses(), std::vector<int>{2});
  EXPECT_FALSE(WorkerEntry()->Status);
  ASSERT_TRUE(entry_->Stop());
}

TEST_F(DmEntryTest, DefaultRootCAFileIsWrittenOnlyWhenMissing) {
  const auto& setting = internal::util::GetCloudSetting();
  const fs::path ca_file = fs::path(setting.ConfigFolderPath) / "aws_default_rootCa.crt";
  auto conn = Settings();
  conn.RootCaPath = "";
  Defaults defaults = TestDefaults();
  defaults.connect_tries = 1;

  // Missing: written from the built-in certificate, which does not sign the test broker.
  Make(conn, defaults);
  ASSERT_FALSE(entry_->Start());
  EXPECT_EQ(entry_->Settings().RootCaPath, ca_file.string());
  EXPECT_EQ(internal::base::ReadFile(ca_file).value_or(""), std::string(AmazonRootCA1()));
  struct stat info {};
  ASSERT_EQ(::stat(ca_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644);
  ASSERT_TRUE(entry_->Stop());
  entry_.reset();

  // Present: never rewritten; here it is the test CA, so the broker is trusted.
  tm::WriteWholeFile(ca_file, internal::base::ReadFile(certs_->ca.cert).value_or(""));
  Make(conn, TestDefaults());
  ASSERT_TRUE(entry_->Start());
  EXPECT_EQ(internal::base::ReadFile(ca_file).value_or(""), internal::base::ReadFile(certs_->ca.cert).value_or(""));
  ASSERT_TRUE(entry_->Stop());
  entry_.reset();

  // No folder to write it in.
  auto moved = setting;
  moved.ConfigFolderPath = (dir_->path() / "missing").string();
  internal::util::SetCloudSettingForTesting(moved);
  Make(conn, defaults);
  auto started = entry_->Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "generate default root ca cert file failed, err: empty");
  ASSERT_TRUE(entry_->Stop());
  entry_.reset();

  // A device key that cannot be read.
  auto bad_key = Settings();
  bad_key.KeyPath = (dir_->path() / "nokey.pem").string();
  Make(bad_key, defaults);
  started = entry_->Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message().rfind("get tls config failed, error:", 0), 0u) << started.error().message();
  EXPECT_TRUE(Statuses().empty()) << "no connect was tried";
}

TEST_F(DmEntryTest, EmptyDeviceIDBecomesARandomThingName) {
  Cloud cloud(*certs_, broker_->port());
  Make(Settings(""), TestDefaults());
  ASSERT_TRUE(entry_->Start());
  const std::string id = entry_->Settings().DeviceID;
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  ASSERT_TRUE(cloud.WaitFor("$aws/things/" + id + "/jobs/$next/get"));
  EXPECT_NE(broker_->Log().find(" as " + id), std::string::npos) << "the client id";
  ASSERT_TRUE(entry_->Stop());
}

TEST_F(DmEntryTest, TopicSetUpFailureWhileUpRestartsTheProcess) {
  // "+" inside a level makes every filter of this thing invalid, while the link itself is fine.
  Make(Settings("dev+1"), TestDefaults());
  ASSERT_TRUE(entry_->Start());
  ASSERT_TRUE(Eventually([&] { return !Restarts().empty(); }));
  EXPECT_EQ(
      Restarts()[0].rfind("restart app: subscribe topic:$aws/things/dev+1/shadow/get/accepted failed, error: ", 0), 0u)
      << Restarts()[0];
  auto stored = entry_->GetInitTopicsError(kStepSubscribeClassic);
  ASSERT_TRUE(stored);
  EXPECT_EQ("restart app: " + stored->message(), Restarts()[0]);
  EXPECT_FALSE(entry_->GetInitTopicsError("no such step"));
  ASSERT_TRUE(entry_->Stop());
}

// The link stalls right after the broker's CONNACK, while the topic set-up waits for its first
// answer: the unanswered subscribe ends the link as a lost one, the next connect sets the topics up,
// and nothing restarts the process.
TEST_F(DmEntryTest, StallDuringTheTopicSetUpIsALostLinkNotARestart) {
  tm::TempDir folder("aws-stall");
  tm::Broker broker(folder.path(), *certs_);
  auto cloud = std::make_unique<Cloud>(*certs_, broker.port());
  Defaults defaults = TestDefaults(broker.port());
  defaults.subscribe_bound = 1s;
  std::atomic<bool> stalled{false};
  defaults.before_connected_report = [&] {
    if (!stalled.exchange(true)) broker.Pause();
  };
  Make(Settings(), defaults);
  ASSERT_TRUE(entry_->Start());
  const auto lost = [&] { return Statuses() == std::vector<int>{0, 1}; };
  ASSERT_TRUE(Eventually(lost)) << Statuses().size()
                                << " statuses; restarts: " << (Restarts().empty() ? "none" : Restarts()[0]);
  auto stored = entry_->GetInitTopicsError(kStepSubscribeClassic);
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->message().find("no answer to the subscribe within 1s"), std::string::npos) << stored->message();

  broker.Resume();
  ASSERT_TRUE(entry_->Reconnect());
  ASSERT_TRUE(cloud->WaitFor(T("/jobs/$next/get"))) << "the topics are set up on the new link";
  EXPECT_FALSE(entry_->GetInitTopicsError(kStepSubscribeClassic));
  EXPECT_EQ(Statuses(), (std::vector<int>{0, 1, 0}));
  EXPECT_TRUE(Restarts().empty()) << Restarts()[0];
  ASSERT_TRUE(entry_->Stop());
}

TEST_F(DmEntryTest, ConnectThatCompletesAfterTheWaitStillComesUp) {
  Defaults defaults = TestDefaults();
  defaults.connect_tries = 2;
  defaults.connect_try_interval = 100ms;
  Make(Settings(), defaults);
  broker_->Pause();
  auto started = entry_->Start();
  broker_->Resume();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "connection timeout");
  EXPECT_EQ(entry_->ErrorMessage(), "connection timeout");
  auto at_worker = WorkerEntry();
  ASSERT_TRUE(Eventually([&] { return at_worker->Status.load(); })) << "the late connect reported 0";
  ASSERT_TRUE(Eventually([&] { return Statuses() == std::vector<int>{2, 0}; }));
  ASSERT_TRUE(entry_->Stop());
}

TEST_F(DmEntryTest, LinkDroppedRightAfterConnackEndsDisconnected) {
  // The peer accepts the client and closes the link at once: the connect handler and the
  // connection-lost handler of one link run at nearly the same time, on two tasks.
  tm::ConnackThenCloseServer peer(certs_->server.cert, certs_->server.key);
  auto lost_reported = [this] {
    auto statuses = Statuses();
    return std::find(statuses.begin(), statuses.end(), cloud::kStatusLost) != statuses.end();
  };
  for (const bool loss_first : {false, true}) {
    SCOPED_TRACE(loss_first ? "the loss reported before the connect handler's turn" : "as the tasks run");
    Defaults defaults = TestDefaults(peer.port());
    if (loss_first) {
      defaults.before_connected_report = [&] { EXPECT_TRUE(Eventually(lost_reported)); };
    }
    const int answered = peer.Answered();
    Make(Settings(), defaults);
    ASSERT_TRUE(entry_->Start());
    EXPECT_EQ(peer.Answered(), answered + 1);
    auto at_worker = WorkerEntry();
    ASSERT_TRUE(Eventually(lost_reported));
    ASSERT_TRUE(Eventually([&] { return !entry_->GetCallBacks()->IsConnected() && !at_worker->Status; }));
    // Destroying the entry waits for both handlers. A connect handler that reported its link
    // after the loss would have left the core connected, and stopping would have reported 1 again.
    entry_.reset();
    const auto statuses = Statuses();
    if (loss_first) {
      EXPECT_EQ(statuses, std::vector<int>{1});
    } else {
      EXPECT_TRUE(statuses == std::vector<int>{1} || statuses == (std::vector<int>{0, 1})) << statuses.size();
    }
    EXPECT_TRUE(Restarts().empty());
  }
}

TEST_F(DmEntryTest, FrozenBrokerGetsOneCopyAndTheStoreGetsBackOnlyWhatWasNeverAcknowledged) {
  tm::TempDir folder("aws-frozen");
  tm::Broker broker(folder.path(), *certs_);
  auto cloud = std::make_unique<Cloud>(*certs_, broker.port());
  Defaults defaults = TestDefaults(broker.port());
  // A broker that is resumed before this runs out acknowledges what it took meanwhile.
  defaults.ack_timeout = 4s;
  Make(Settings(), defaults);
  ASSERT_TRUE(entry_->Start());
  auto at_worker = WorkerEntry();
  ASSERT_TRUE(cloud->WaitFor(T("/jobs/$next/get"))) << "the topic set-up is over";
  store_ = std::make_unique<StoreSide>(at_worker);
  EXPECT_EQ(store_->Ask(pkg::ipc::RegisterReceiverRequest()), "register-ok");
  auto& group = Group();

  // The broker stops answering: the kernel still takes what the device writes, nothing is
  // acknowledged. The one copy waits on its link until the ack time-out ends the link.
  broker.Pause();
  ASSERT_TRUE(group.SendMsg(100000000000000010, 1700000000010, {}, "dev/frozen", "only once"));
  auto back = store_->Next();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->messageid(), 100000000000000010);
  EXPECT_EQ(back->data(), "only once");
  // Its publish was withdrawn with the link, reported lost like any other.
  EXPECT_TRUE(Eventually([&] { return Statuses() == std::vector<int>{0, 1}; })) << Statuses().size();
  EXPECT_FALSE(at_worker->Status.load()) << "the worker hears before the service";

  // Back again: whatever the broker took while frozen is delivered before a message sent on a new
  // link, which needs a new connect first.
  broker.Resume();
  ASSERT_TRUE(entry_->Reconnect());
  ASSERT_TRUE(Eventually([&] { return at_worker->Status.load(); }));
  ASSERT_TRUE(group.SendMsg(100000000000000011, 1700000000011, {}, "dev/marker", "after"));
  ASSERT_TRUE(cloud->WaitFor("dev/marker"));
  EXPECT_LE(cloud->Seen("dev/frozen").size(), 1u);

  // A broker that is slow, not frozen, acknowledges the one copy within the ack time-out: no second
  // copy, nothing handed back, the link stays.
  broker.Pause();
  ASSERT_TRUE(group.SendMsg(100000000000000012, 1700000000012, {}, "dev/slow", "slow"));
  ASSERT_TRUE(Eventually([&] { return entry_->GetCallBacks()->GetMonitorData().LatestMsgState == "sending"; }))
      << "the publish is on its way";
  broker.Resume();
  ASSERT_TRUE(cloud->WaitFor("dev/slow"));
  ASSERT_TRUE(group.SendMsg(100000000000000013, 1700000000013, {}, "dev/marker", "after slow"));
  ASSERT_TRUE(cloud->WaitFor("dev/marker", 1));
  EXPECT_EQ(cloud->Seen("dev/slow").size(), 1u);
  EXPECT_TRUE(at_worker->Status.load());
  EXPECT_TRUE(Eventually([&] { return Statuses() == std::vector<int>{0, 1, 0}; })) << Statuses().size();
  group_.reset();
}

TEST_F(DmEntryTest, StopBeforeStart) {
  Make(Settings(), TestDefaults());
  auto stopped = entry_->Stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "last connect handle is fail");
}

}  // namespace
}  // namespace voq::connections::aws
