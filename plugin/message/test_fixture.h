#pragma once
// For the uploader's tests: the fake platform (its tag hub serves the groups' polling), the real
// worker on the test's own sockets with the plugin registered as the daemon does, a cloud
// connection's stand-in, requests over the worker's HTTP socket, and log lines to look for.
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/messages/testing/platform_fixture.h"
#include "internal/util/log.h"
#include "internal/util/settings.h"
#include "internal/web/test_client.h"
#include "pkg/remote/worker.h"
#include "plugin/message/plugin.h"
#include "plugin/store/test_connection.h"
#include "testing/support/support.h"

namespace voq::plugin::message::testing {

using namespace std::chrono_literals;
using ::voq::testing::support::Eventually;
using Reply = internal::web::testing::Reply;

inline constexpr const char* kMessages = "/api/v1/remotectl/plugins/messages";

class MessageFixture : public internal::messages::testing::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    auto setting = internal::util::GetCloudSetting();
    setting.UnixSock = (root_ / "connMgmt.sock").string();
    setting.RemoteCtrlUnixSock = (root_ / "remotectrl.sock").string();
    setting.ConfigFolderPath = (root_ / "conf").string();
    std::filesystem::create_directories(Folder());
    internal::util::SetCloudSettingForTesting(setting);

    pkg::remote::WorkerOptions options;
    options.unix_sock = setting.UnixSock;
    options.remote_ctrl_sock = setting.RemoteCtrlUnixSock;
    options.remote_api_prefix = setting.RemoteAPIPrefix;
    options.stop_bound = 2s;
    worker_ = pkg::remote::Worker::Manager(options);
  }

  void TearDown() override {
    // The groups stop with the worker, before their connection and the platform go.
    if (worker_) worker_->Stop();
    connection_.reset();
    plugin_.reset();
    worker_.reset();
    PlatformTest::TearDown();
  }

  // Short waits, so that stops and restarts do not hold the tests up.
  PluginOptions Fast() {
    PluginOptions options;
    options.group.timings = {.lookup = 100ms, .connect_retry = 100ms, .settle = 50ms};
    options.group.new_log = [this] { return Log(); };
    return options;
  }

  // Registers the plugin, as the daemon does, and starts the worker.
  void Start(PluginOptions options) {
    worker_->AddPlugin("message uploader",
                       [options](const internal::task::ContextPtr& ctx, types::RemoteWorker& worker) {
                         return NewWithOptions(ctx, worker, options);
                       });
    plugin_ = std::dynamic_pointer_cast<Plugin>(worker_->GetPlugin("message uploader"));
    ASSERT_TRUE(plugin_);
    worker_->Start((root_ / "ready").string());
  }

  // The logger of the plugin and its groups: lines kept for the test and shown on standard output.
  internal::util::Entry Log() {
    auto entry = internal::util::LogNewWithSink(lines_, true);
    entry.logger()->sinks().push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    entry.logger()->sinks().back()->set_formatter(std::make_unique<internal::util::LogFormat>(true));
    return entry;
  }
  bool Logged(const std::string& text) { return lines_->Contains(text); }

  // The connection voq-1, registered with the worker and up.
  store::testing::TestConnection& Connect(const std::string& id = "voq-1") {
    connection_ =
        std::make_unique<store::testing::TestConnection>(internal::util::GetCloudSetting().RemoteCtrlUnixSock, id);
    EXPECT_TRUE(connection_->Start());
    // The state can be set once the worker has made the connection's entry.
    EXPECT_TRUE(Eventually([&] { return worker_->GetClientPool().Get(id) != nullptr; }));
    EXPECT_TRUE(connection_->SetUp(true));
    return *connection_;
  }

  Reply Request(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& connection = "voq-1") {
    auto client = internal::web::testing::Client::Unix(internal::util::GetCloudSetting().UnixSock);
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (!connection.empty()) headers.push_back("connectionid: " + connection);
    return client.request(method, std::string(kMessages) + path, body, headers);
  }
  // The "data" of a reply as compact JSON; the reply itself when it is no 200.
  static std::string Data(const Reply& reply) {
    if (reply.status != 200) return std::to_string(reply.status) + " " + reply.body;
    const auto body = nlohmann::ordered_json::parse(reply.body, nullptr, false);
    if (body.is_discarded() || !body.contains("data")) return "no data: " + reply.body;
    return body["data"].dump();
  }
  // The ids of a group list in "data".
  static std::vector<std::int64_t> IDs(const Reply& reply) {
    std::vector<std::int64_t> ids;
    const auto body = nlohmann::json::parse(reply.body, nullptr, false);
    if (body.is_discarded() || !body.contains("data") || !body["data"].is_array()) return {-1};
    for (const auto& group : body["data"]) ids.push_back(group.value("id", std::int64_t{-1}));
    return ids;
  }

  [[nodiscard]] std::filesystem::path Folder() const { return root_ / "conf" / "messages"; }
  [[nodiscard]] std::filesystem::path File(const std::string& id = "voq-1") const { return Folder() / (id + ".json"); }
  static std::string Read(const std::filesystem::path& path) {
    return internal::base::ReadFile(path.string()).value_or("<none>");
  }
  void Write(const std::filesystem::path& path, const std::string& text) {
    ASSERT_TRUE(internal::base::WriteFileAtomic(path.string(), text));
  }

  // A group in JSON, enabled unless said otherwise; a polling group of the tag hub's P/S/A when
  // polling is set.
  static std::string Group(std::int64_t id, bool enable = true, bool polling = false,
                           const std::string& topic = "dev/data") {
    nlohmann::ordered_json group = {{"id", id},
                                    {"outputTopic", topic},
                                    {"sendOutThreshold", {{"mode", "immediately"}}},
                                    {"samplingMode", "allValues"},
                                    {"enable", enable}};
    if (polling) {
      group["tags"] = {{"P", {{"S", {"A"}}}}};
      group["customSamplingRate"] = true;
      group["pollingInterval"] = 1;
    }
    return group.dump();
  }
  // A record of the tag hub for P/S/A.
  void ServeTag(int value) {
    platform().tag_monitor().set_records("P", "S",
                                         {{{"prvdName", "P"},
                                           {"srcName", "S"},
                                           {"tagName", "A"},
                                           {"dataValue", value},
                                           {"ts", 1700000000000001},
                                           {"dataType", "int32"}}});
  }

  std::shared_ptr<::voq::testing::support::LogLines> lines_ = std::make_shared<::voq::testing::support::LogLines>();
  std::unique_ptr<pkg::remote::Worker> worker_;
  std::shared_ptr<Plugin> plugin_;
  std::unique_ptr<store::testing::TestConnection> connection_;
};

}  // namespace voq::plugin::message::testing
