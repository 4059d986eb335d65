#pragma once
// The world of the relays' tests: the real worker on temporary sockets with the real twin plugin
// and a stand-in of the service that owns the relays as the service does and binds their routes,
// the fake platform, and the command functions "checkUpdate" and "triggerUpdate" in the form the
// service gives them to the worker. Commands arrive through a real IPC client's DirectCmd.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "corvane/pkg/orvanta/defaults.h"
#include "internal/gofmt/gofmt.h"
#include "internal/jsonpath/jsonpath.h"
#include "internal/orvanta/requests.h"
#include "internal/util/settings.h"
#include "internal/web/test_client.h"
#include "pkg/ipc/client.h"
#include "pkg/ipc/metadata.h"
#include "pkg/remote/worker.h"
#include "pkg/voq/system/configuration_transfer.h"
#include "pkg/voq/system/update_relay.h"
#include "plugin/devicedb/plugin.h"
#include "plugin/devicedb/setting.h"
#include "testing/fakeplatform/fake_platform.h"
#include "testing/support/support.h"

namespace voq::pkg::voq::system {

using namespace std::chrono_literals;
using ::voq::testing::support::Eventually;

// The twin property that mirrors the update status, as the service provisions it.
inline constexpr const char* kUpdateProperty = "voq/update";

// The service as far as the relays need one: it owns them, binds their routes and stops them.
class HostService final : public types::Service {
 public:
  HostService(internal::util::Entry log, ConfigurationTransferOptions options)
      : update(log), transfer(log, std::move(options)) {}
  std::optional<types::ServiceInfo> GetInfo() override { return std::nullopt; }
  std::string GetName() override { return "voq"; }
  Result<> InitAPIs(internal::web::Router& router) override {
    InitUpdateAPIs(router, update);
    InitCommandAPIs(router, transfer);
    return {};
  }
  Result<> Start() override { return {}; }
  Result<> Stop(const internal::task::ContextPtr&) override {
    update.stop();
    transfer.stop();
    return {};
  }

  UpdateRelay update;
  ConfigurationTransfer transfer;
};

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "voq-system-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    auto platform =
        testing::fakeplatform::FakePlatform::Start({.socket_dir = root_.string(), .core_port = 0, .app_port = 0});
    ASSERT_TRUE(platform) << platform.error().message();
    platform_ = std::move(*platform);
    platform_->properties().set(kUpdateProperty, R"({"status":"idle"})");

    corvane::pkg::orvanta::Defaults defaults;
    defaults.app_address = platform_->app_address();
    defaults.core_address = platform_->core_address();
    defaults.request_bound = 10s;
    scoped_ = std::make_unique<corvane::pkg::orvanta::ScopedDefaults>(std::move(defaults));

    auto setting = internal::util::DefaultCloudSetting(false, "api-token");
    setting.UnixSock = (root_ / "connMgmt.sock").string();
    setting.RemoteCtrlUnixSock = (root_ / "remotectrl.sock").string();
    setting.ConfigFolderPath = (root_ / "conf").string();
    setting.AppmanIP = platform_->app_address();
    std::filesystem::create_directories(setting.ConfigFolderPath);
    internal::util::SetCloudSettingForTesting(setting);

    lines_ = std::make_shared<testing::support::LogLines>();
    log_ = internal::util::LogNewWithSink(lines_, true).WithField("origin", "voq");

    pkg::remote::WorkerOptions options;
    options.unix_sock = setting.UnixSock;
    options.remote_ctrl_sock = setting.RemoteCtrlUnixSock;
    options.remote_api_prefix = setting.RemoteAPIPrefix;
    options.stop_bound = 5s;
    worker_ = pkg::remote::Worker::Manager(options);
    worker_->AddPlugin("devicedb", [this](const auto& ctx, auto& worker) {
      return std::make_shared<plugin::devicedb::Plugin>(
          ctx, worker, plugin::devicedb::PluginOptions{.downloadFolder = Folder(), .eventRetry = 100ms, .log = log_});
    });
    worker_->AddService("voq", "VOQ App", [this](const auto&, auto&) {
      host_ = std::make_shared<HostService>(log_, Transfer());
      return host_;
    });
    // The service's command functions: its own update routes over the worker's socket.
    worker_->CheckOSUpdate = [](const types::CommandContext& ctx, const std::string&, const std::string&,
                                const std::string&) {
      return Accepted(internal::orvanta::Req(ctx, "GET", "/voq/update?check=true", ""));
    };
    worker_->ExecOSUpdate = [](const types::CommandContext& ctx, const std::string&, const std::string&,
                               const std::string& payload) {
      nlohmann::json names = nlohmann::json::array();
      for (const auto& element : internal::jsonpath::Get(payload, "requestBody").array()) {
        names.push_back(element.get("name").str());
      }
      return Accepted(internal::orvanta::Req(ctx, "PUT", "/voq/update", names.dump()));
    };
    worker_->Start((root_ / "ready").string());
    ASSERT_NE(host_, nullptr);

    client_ = std::make_unique<pkg::ipc::Client>(setting.RemoteCtrlUnixSock);
    const pkg::ipc::Metadata md = {{pkg::ipc::kMetadataType, {pkg::ipc::kTypeConnection}},
                                   {pkg::ipc::kMetadataConnectionID, {"voq-1"}}};
    ASSERT_TRUE(client_->Connect(md, 100ms));
    InstallTwin();
  }

  void TearDown() override {
    client_.reset();
    StopWorker();
    if (platform_) platform_->stop();
    scoped_.reset();
    internal::util::SetCloudSettingForTesting(internal::util::DefaultCloudSetting(false, ""));
    std::filesystem::remove_all(root_);
  }

  void StopWorker() {
    if (worker_) worker_->Stop();
    worker_.reset();
    host_.reset();
  }

  static types::CommandResult Accepted(const internal::orvanta::Reply& reply) {
    if (reply.error) return {400, reply.error->message(), reply.error};
    return {200, "accepted", std::nullopt};
  }

  // The transfer's options of the tests: files under the test's folder.
  virtual ConfigurationTransferOptions Transfer() { return {.folder = Folder()}; }
  std::string Folder() const { return (root_ / "cloud").string(); }

  // The twin of "voq-1" reports the update status under "voq.updateStatus", reading it from the
  // platform's application API whenever the update status changes.
  void InstallTwin() {
    plugin::devicedb::Setting twin;
    twin.ConnectionID = "voq-1";
    twin.Enable = true;
    twin.SkipFirstComplete = true;
    twin.Properties =
        std::vector<plugin::devicedb::PropertyTable>{{.Name = "voq",
                                                      .Properties = std::vector<plugin::devicedb::Property>{
                                                          {.Name = "updateStatus",
                                                           .EventKey = "voq/updateStatus",
                                                           .Source = {.Path = kUpdateProperty, .Method = "GET"}}}}};
    twin.Selections = plugin::devicedb::Selection{
        {"voq",
         std::map<std::string, plugin::devicedb::PathList>{
             {"updateStatus", std::vector<plugin::devicedb::RelativePath>{{.ReportedPath = "voq.updateStatus"}}}}}};
    const auto stored = internal::orvanta::PluginReq(internal::task::Context::Background(), "voq-1", "PUT", "/devicedb",
                                                     plugin::devicedb::CompactText(plugin::devicedb::ToJSON(twin)));
    ASSERT_FALSE(stored.error) << stored.error->message();
  }

  // How often the twin plugin has read the update status so far.
  std::size_t TwinReads() const { return platform_->properties().reads(kUpdateProperty); }

  // A command as the cloud sends it.
  std::pair<int, std::string> Command(const std::string& name, const std::string& payload) {
    const auto reply = client_->DirectCmd(name, payload);
    if (!reply) return {0, "no reply"};
    return {reply->statecode(), reply->payload()};
  }

  // A request on the worker's HTTP socket.
  internal::web::testing::Reply Call(std::string_view method, std::string_view path, std::string_view body = {}) {
    auto client = internal::web::testing::Client::Unix(internal::util::GetCloudSetting().UnixSock);
    return client.request(method, path, body);
  }

  bool Logged(const std::string& text) { return lines_->Contains(text); }

  // The message of an error reply {"error":{"code":400,"message":...}}.
  static std::string ErrorMessage(const std::string& body) {
    return internal::jsonpath::Get(body, "error.message").str();
  }

  std::filesystem::path root_;
  std::unique_ptr<testing::fakeplatform::FakePlatform> platform_;
  std::unique_ptr<corvane::pkg::orvanta::ScopedDefaults> scoped_;
  std::shared_ptr<testing::support::LogLines> lines_;
  internal::util::Entry log_;
  std::unique_ptr<pkg::remote::Worker> worker_;
  std::shared_ptr<HostService> host_;
  std::unique_ptr<pkg::ipc::Client> client_;
};

}  // namespace voq::pkg::voq::system
