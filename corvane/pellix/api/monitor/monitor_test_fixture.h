#pragma once
// What the monitor module's tests share: the hub's files and a fake platform in a temporary folder
// (HubTest), the hub's provider and subscribing clients and a device that publishes, the module
// served on a Unix socket, and a curl child that holds a stream open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "corvane/pellix/api/monitor/monitor.h"
#include "corvane/pellix/helper/module_host.h"
#include "corvane/pellix/providers/hub_test_fixture.h"
#include "internal/base/file_descriptor.h"
#include "internal/web/test_client.h"
#include "testing/mosquitto/process.h"
#include "testing/support/support.h"

namespace voq::corvane::pellix::api::monitor::testing {

namespace task = voq::internal::task;
namespace web = voq::internal::web;
using voq::testing::support::Eventually;

// A curl that reads a stream of the socket into a file until it is ended (the client leaves).
// How often part occurs in text, without overlaps.
inline std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class CurlStream {
 public:
  CurlStream(const std::string& socket, const std::string& path, const std::filesystem::path& output)
      : output_(output),
        process_(std::make_unique<voq::testing::mosquitto::ChildProcess>(
            std::vector<std::string>{"curl", "-sS", "-N", "-i", "--unix-socket", socket, "http://unix" + path},
            output)) {}
  [[nodiscard]] std::string Text() const { return providers::testing::ReadText(output_.string()).value_or(""); }
  // Waits until the output holds the text.
  bool WaitFor(const std::string& text) const {
    return Eventually([&] { return Text().find(text) != std::string::npos; });
  }
  bool Running() { return process_->Running(); }
  void Leave() { process_.reset(); }

 private:
  std::filesystem::path output_;
  std::unique_ptr<voq::testing::mosquitto::ChildProcess> process_;
};

class MonitorTest : public providers::testing::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    helper::HubDefaults hub = *helper::CurrentHubDefaults();
    hub.monitor_config_file = folder_ + "/tmp/tag/monitor/configuration.json";
    hub.web_monitor_file = folder_ + "/data/tag/monitor/web-monit.json";
    monitorDefaults_.emplace(hub);
    pkg::orvanta::Defaults platform = *pkg::orvanta::CurrentDefaults();
    platform.audit_socket = platform_->audit_socket();
    auditDefaults_.emplace(platform);
    tagf_ = std::move(*vartek::NewClientProv("pellix"));
    subscriber_ = std::move(*vartek::NewClient());
    device_ = std::move(*vartek::NewClientProv("dev"));
    const auto log = log_.Entry("pellix/providers");
    devdb_ = std::make_shared<providers::DevDB>(log, tagf_.get());
    virtual_ = std::make_shared<providers::Virtual>(log);
    fieldbus_ = std::make_shared<providers::FieldbusCtrl>(log, ctx_);
    socket_ = folder_ + "/pellix.sock";
  }
  void TearDown() override {
    Shutdown();
    devdb_.reset();
    virtual_.reset();
    fieldbus_.reset();
    tagf_.reset();
    subscriber_.reset();
    device_.reset();
    auditDefaults_.reset();
    monitorDefaults_.reset();
    HubTest::TearDown();
  }

  // The configuration file as the module finds it at start.
  void WriteConfiguration(const std::string& text) const {
    const std::filesystem::path path = helper::CurrentHubDefaults()->monitor_config_file;
    std::filesystem::create_directories(path.parent_path());
    voq::testing::mosquitto::WriteWholeFile(path, text);
  }
  [[nodiscard]] std::string Configuration() const {
    return providers::testing::ReadText(helper::CurrentHubDefaults()->monitor_config_file).value_or("");
  }

  MonitorOptions Options() {
    MonitorOptions options;
    options.mgr.hub.parent = core_.GetContext();
    options.mgr.hub.redis.wait = std::chrono::milliseconds(0);
    options.mgr.log = log_.Entry("pellix");
    return options;
  }

  // Makes the module and serves it (and its Init, Index and Start) on the socket.
  void Serve(MonitorOptions options) {
    module_ = Monitor::New(devdb_, virtual_, fieldbus_, tagf_.get(), subscriber_.get(), std::move(options));
    ASSERT_TRUE(module_);
    host_ = helper::ModuleHost::BuildWithRouter(std::make_shared<web::Router>(), "/api/v1", core_);
    host_->Register("monitor", module_);
    ASSERT_TRUE(host_->Start());
    ASSERT_TRUE(module_->EnableTags());
    serving_ = std::thread([this] { (void)host_->GracefullyServe(socket_, true); });
    // The socket file appears when it is bound, a moment before the server listens on it.
    ASSERT_TRUE(Eventually([&] { return Accepting(); }));
  }
  void Serve() { Serve(Options()); }

  void Shutdown() {
    core_.Cancel();
    if (serving_.joinable()) serving_.join();
    if (host_) host_->Stop();
    host_.reset();
    module_.reset();
  }

  // True once a connection to the socket is taken (without sending a request).
  bool Accepting() const {
    const ::voq::internal::base::FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!fd.valid() || socket_.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, socket_.c_str(), socket_.size() + 1);
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }

  web::testing::Reply Call(std::string_view method, std::string_view path, std::string_view body = {},
                           std::vector<std::string> headers = {}) {
    return web::testing::Client::Unix(socket_).request(method, path, body, std::move(headers));
  }
  nlohmann::json Json(const web::testing::Reply& reply) { return nlohmann::json::parse(reply.body, nullptr, false); }

  // The watchers of a topic in the store (empty when it is not watched).
  static std::map<std::string, std::int64_t> Watchers(const std::string& topic) {
    const auto nodes = std::get<2>(GetMonitorDB().Get());
    const auto found = nodes.find(topic);
    return found == nodes.end() ? std::map<std::string, std::int64_t>{} : found->second.Watcher;
  }
  // Whether any stream watches anything, in the store or in the file.
  bool StreamWatching() const {
    const NodeMap nodes = std::get<2>(GetMonitorDB().Get());
    for (const auto& [topic, node] : nodes) {
      for (const auto& [id, number] : node.Watcher) {
        if (id.starts_with(kStreamWatcherMark)) return true;
      }
    }
    return Configuration().find(kStreamWatcherMark) != std::string::npos;
  }

  // Registers the system tag "system/cpu/load" (int64), whose publisher writes a rising count
  // every 20 ms while anybody wants the tag.
  void RegisterSystemLoad() {
    model::SystemTag load;
    load.PrvdName = "system";
    load.SrcName = "cpu";
    load.TagName = "load";
    load.DataType = "int64";
    load.Access = "r";
    devdb_->AddSystemTags({load}, [this](vartek::Tagf* client, const std::vector<std::string>&, std::uint64_t,
                                         const task::ContextPtr& context) {
      ++publishersRunning_;
      for (std::int64_t n = 1; !context->wait_for(std::chrono::milliseconds(20)); ++n) {
        (void)client->Publish("system", "cpu", "load", vartek::NewValue(n), vartek::kInt64, 0);
      }
      --publishersRunning_;
    });
  }

  bool VirtualExists(const std::string& source, const std::string& name) {
    return module_->providers()->GetTag("virtual", source, name).has_value();
  }

  void PublishFromDevice(const std::string& tag, std::int64_t number, std::uint64_t ts = 0) {
    ASSERT_TRUE(device_->Publish("dev", "s", tag, vartek::NewValue(number), vartek::kInt64, ts));
  }

  core::Context core_{task::Context::WithCancel(task::Context::Background())};
  std::optional<helper::ScopedHubDefaults> monitorDefaults_;
  std::optional<pkg::orvanta::ScopedDefaults> auditDefaults_;
  std::unique_ptr<vartek::Tagf> tagf_;
  std::unique_ptr<vartek::Tagf> subscriber_;
  std::unique_ptr<vartek::Tagf> device_;
  std::shared_ptr<providers::DevDB> devdb_;
  std::shared_ptr<providers::Virtual> virtual_;
  std::shared_ptr<providers::FieldbusCtrl> fieldbus_;
  std::shared_ptr<Monitor> module_;
  std::unique_ptr<helper::ModuleHost> host_;
  std::string socket_;
  std::thread serving_;
  std::atomic<int> publishersRunning_{0};
};

}  // namespace voq::corvane::pellix::api::monitor::testing
