#pragma once
// The service's world for its tests: the fake platform (secrets, audit, application and core API),
// the fake registration service, the real worker on temporary sockets with the real store plugin
// and stand-ins of the twin and uploader plugins that serve their routes' contract, and a cloud
// connection factory whose connections report their status codes from a thread of their own.
//
// The stand-ins give way to the real twin ("devicedb") and uploader ("message uploader") plugins
// once those are part of the program: the tests read only what the routes answer and store.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connections/cloud/connection.h"
#include "corvane/pkg/orvanta/defaults.h"
#include "internal/base/file_descriptor.h"
#include "internal/orvanta/certmgmt/logger.h"
#include "internal/orvanta/requests.h"
#include "internal/server/server.h"
#include "internal/util/settings.h"
#include "internal/web/test_client.h"
#include "pkg/remote/worker.h"
#include "pkg/voq/cloud.h"
#include "pkg/voq/cloud_test_fixture.h"
#include "pkg/voq/connect.h"
#include "pkg/voq/direct_message.h"
#include "pkg/voq/service.h"
#include "pkg/voq/service_defaults.h"
#include "plugin/devicedb/plugin.h"
#include "plugin/message/plugin.h"
#include "plugin/store/plugin.h"
#include "testing/fakecloud/certificate_issuer.h"
#include "testing/fakeopenvpn/fake_openvpn.h"
#include "testing/fakeplatform/device_general.h"
#include "testing/support/support.h"

namespace voq::pkg::voq::testing_service {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::voq::testing::support::Eventually;

// The service's log lines, readable while its tasks write them.
class RecordedLog : public spdlog::sinks::base_sink<std::mutex> {
 public:
  bool Contains(const std::string& text) {
    std::lock_guard lock(mutex_);
    return text_.find(text) != std::string::npos;
  }
  std::string Text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    text_.append(formatted.data(), formatted.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

// A request that reached a plugin's routes on the worker's HTTP API.
struct Received {
  std::string group;  // the first path element under the plugins' prefix: "messages", "devicedb", "stores"
  std::string method;
  std::string path;  // under the group: "" the group itself, "/1" and so on
  std::string connectionID;
  std::string body;
  std::string query;
};

// Watches the requests to the real plugins' routes as they pass the worker's router, and can hold
// or refuse reads of a group's list (a slow or failing plugin). It serves nothing itself.
class PluginRequests {
 public:
  // Installs itself as middleware of the worker's router (before the worker serves).
  void Attach(internal::web::Router& router) {
    const std::string prefix = internal::util::GetCloudSetting().PluginAPIPrefix + "/";
    router.use([this, prefix](internal::web::Call& call) {
      const std::string& full = call.request().path;
      if (!full.starts_with(prefix)) return;
      const std::string rest = full.substr(prefix.size());
      const auto slash = rest.find('/');
      Received r{
          rest.substr(0, slash),       call.request().method, slash == std::string::npos ? "" : rest.substr(slash),
          call.header("connectionid"), call.request().body,   call.request().raw_query};
      std::unique_lock lock(mutex_);
      received_.push_back(r);
      if (r.method == "GET" && r.path.empty() && failed_.contains(r.group)) {
        call.json(400, {{"message", "read refused by the test"}});
        call.abort();
        return;
      }
      if (r.method == "GET" && r.path.empty() && held_.contains(r.group)) {
        released_.wait_for(lock, 20s, [&] { return !held_.contains(r.group); });
      }
    });
  }
  // The requests of the group with that method ("*" any) and path ("" the group itself, "*" any).
  std::vector<Received> received(const std::string& group, const std::string& method = "*",
                                 const std::string& path = "*") const {
    std::lock_guard lock(mutex_);
    std::vector<Received> out;
    for (const auto& r : received_) {
      if (r.group == group && (method == "*" || r.method == method) && (path == "*" || r.path == path)) {
        out.push_back(r);
      }
    }
    return out;
  }
  // Holds GET on the group's own path until released (or for 20 s at the most).
  void HoldReads(const std::string& group) {
    std::lock_guard lock(mutex_);
    held_.insert(group);
  }
  // Answers GET on the group's own path 400 from now on, before the plugin sees it.
  void FailReads(const std::string& group) {
    std::lock_guard lock(mutex_);
    failed_.insert(group);
  }
  void ReleaseReads(const std::string& group) {
    {
      std::lock_guard lock(mutex_);
      held_.erase(group);
    }
    released_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string> held_;
  std::set<std::string> failed_;
  std::vector<Received> received_;
};

// A cloud connection that reports its status codes from a thread of its own, in order, as the
// AWS connection does; it connects (0) or fails (2) as told, and keeps what is sent through it.
class ScriptedConnection final : public connections::cloud::Connection, public DirectMessageSender {
 public:
  struct Behaviour {
    bool connects = true;
    std::string send_error{};   // a failed direct send, when not empty
    bool reports_held = false;  // the codes wait for ReleaseReports (a connection slow to report)
  };

  explicit ScriptedConnection(Behaviour behaviour) : behaviour_(std::move(behaviour)), held_(behaviour_.reports_held) {
    reporter_ = std::thread([this] { ReportLoop(); });
  }
  ~ScriptedConnection() override {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
    reporter_.join();
  }

  Result<> Reconnect() override {
    ++reconnects;
    return Connect();
  }
  int Report(const std::string&) override { return 0; }
  int SendMessage(const pkg::ipc::MessageData&) override { return 0; }
  void SetOnStatusChangeCallback(connections::cloud::OnStatusChangeFunc callback) override {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
  }
  Result<> Start() override {
    ++starts;
    return Connect();
  }
  // Ends the reporting, as the AWS connection's end does: the codes not yet reported are dropped,
  // a report on its way finishes first, and nothing reaches the callback afterwards. The test
  // keeps the connection after the service let it go, and the service may be gone by then.
  Result<> Stop() override {
    ++stops;
    std::unique_lock lock(mutex_);
    stopped_ = true;
    codes_.clear();
    callback_ = nullptr;
    if (std::this_thread::get_id() != reporter_.get_id()) {
      changed_.wait(lock, [this] { return !reporting_; });
    }
    return {};
  }
  Result<> SendD2CMessage(const pkg::ipc::MessageData& message) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(message);
    if (!behaviour_.send_error.empty()) return Fail(behaviour_.send_error);
    return {};
  }

  // The link goes down (code 1).
  void Drop() { Push(connections::cloud::kStatusLost); }
  // Reports on the caller's thread, as the AWS connection reports a lost link from a task other
  // than the one that reported it up.
  void ReportNow(int code) {
    connections::cloud::OnStatusChangeFunc callback;
    {
      std::lock_guard lock(mutex_);
      callback = callback_;
    }
    if (callback) callback(code);
  }
  // The codes wait from now on, or go out (those waiting first, in order).
  void HoldReports() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void ReleaseReports() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  void SetBehaviour(Behaviour behaviour) {
    std::lock_guard lock(mutex_);
    behaviour_ = std::move(behaviour);
  }
  std::vector<pkg::ipc::MessageData> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // True once every code reported so far has been handled.
  bool Idle() const {
    std::lock_guard lock(mutex_);
    return codes_.empty() && !reporting_;
  }

  std::atomic<int> starts{0};
  std::atomic<int> reconnects{0};
  std::atomic<int> stops{0};

 private:
  Result<> Connect() {
    bool connects = false;
    {
      std::lock_guard lock(mutex_);
      connects = behaviour_.connects;
    }
    Push(connects ? connections::cloud::kStatusConnected : connections::cloud::kStatusConnectFailed);
    if (!connects) return Fail("connection timeout");
    return {};
  }
  void Push(int code) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      codes_.push_back(code);
    }
    changed_.notify_all();
  }
  void ReportLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return closed_ || (!held_ && !codes_.empty()); });
      if (closed_) return;
      const int code = codes_.front();
      codes_.pop_front();
      auto callback = callback_;
      reporting_ = true;
      lock.unlock();
      if (callback) callback(code);
      lock.lock();
      reporting_ = false;
      // Stop waits for the report on its way.
      changed_.notify_all();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Behaviour behaviour_;
  connections::cloud::OnStatusChangeFunc callback_;
  std::deque<int> codes_;
  bool reporting_ = false;
  bool held_ = false;
  bool stopped_ = false;
  bool closed_ = false;
  std::vector<pkg::ipc::MessageData> sent_;
  std::thread reporter_;
};

// A VPN whose switch and profile the test sets, recording what the service did with it.
class FakeVPN final : public VPNControl {
 public:
  explicit FakeVPN(VPNSetting setting, Result<> enable_result = {})
      : setting_(std::move(setting)), enable_result_(std::move(enable_result)) {}
  VPNSetting GetSetting() override {
    std::lock_guard lock(mutex_);
    return setting_;
  }
  Result<> Enable() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("enable " + setting_.Profile);
    if (enable_result_) setting_.Enable = true;
    return enable_result_;
  }
  void SwitchOff() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("off");
    setting_.Enable = false;
  }
  void LeaveOff() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("left off");
    setting_.Enable = false;
  }
  void SetReady(bool ready) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(ready ? "ready true" : "ready false");
    setting_.Ready = ready;
  }
  Result<> SaveConfig() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("save");
    return {};
  }
  // Each handler of the facade answers with its name.
  internal::web::Handler RouteHandler(std::string_view name) override {
    return [name = std::string(name)](internal::web::Call& call) { call.json(200, nlohmann::json{{"handler", name}}); };
  }
  void SetProfile(const std::string& profile) {
    std::lock_guard lock(mutex_);
    setting_.Profile = profile;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  VPNSetting setting_;
  Result<> enable_result_;
  std::vector<std::string> calls_;
};

class VoqServiceTest : public CloudServiceTest {
 protected:
  static constexpr const char* kSerial = "SN0000000042";

  void SetUp() override {
    CloudServiceTest::SetUp();
    if (HasFatalFailure()) return;
    cloud_->add_project(project_);
    const auto recorded = internal::util::LogNewWithSink(recorded_, true);
    SetLoggerForTesting(recorded);
    internal::orvanta::certmgmt::SetLoggerForTesting(recorded);

    // The platform library: every service of the fake platform, the audit socket included.
    corvane::pkg::orvanta::Defaults defaults;
    defaults.sms_socket = platform_->secrets_socket();
    defaults.audit_socket = platform_->audit_socket();
    defaults.app_address = platform_->app_address();
    defaults.core_address = platform_->core_address();
    defaults.request_bound = 10s;
    scoped_.reset();
    scoped_ = std::make_unique<corvane::pkg::orvanta::ScopedDefaults>(std::move(defaults));

    auto setting = internal::util::DefaultCloudSetting(false, "api-token");
    setting.UnixSock = (root_ / "connMgmt.sock").string();
    setting.RemoteCtrlUnixSock = (root_ / "remotectrl.sock").string();
    setting.ConfigFolderPath = (root_ / "conf").string();
    setting.AppmanIP = platform_->app_address();
    setting.OrvantaGatewayMode = true;
    std::filesystem::create_directories(setting.ConfigFolderPath);
    internal::util::SetCloudSettingForTesting(setting);
    ::voq::testing::fakeplatform::ScriptDeviceGeneral(platform_->core(),
                                                      {{.name = "System", .mount = (root_ / "disk").string()}});

    CloudDefaults cloud;
    cloud.ProductionRegisterHost = "localhost:" + std::to_string(cloud_->registration()->https_port());
    cloud.ProductionCAChain = RootPEM();
    cloud.StageRegisterHost = cloud.DevelopRegisterHost = "localhost:1";
    cloud_defaults_ = std::make_unique<ScopedCloudDefaults>(std::move(cloud));

    ServiceDefaults service;
    service.UpdateStateFile = (root_ / "ota_state.json").string();
    service.RetryUnit = 100ms;
    service.DeleteDelay = 100ms;
    service.RetireDelay = 100ms;
    service.BusyClearDelay = 300ms;
    // The VPN of the daemon's service lives in the test's folder; "bin" may hold the fake programs.
    auto& vpn = service.VPNPlaces;
    vpn.openvpn_program = (root_ / "bin" / "openvpn").string();
    vpn.keeper_program = testing::fakeopenvpn::KeeperProgram();
    vpn.logrotate_program = (root_ / "bin" / "logrotate").string();
    vpn.pid_file = (root_ / "run/openvpn/qz-ovpn.pid").string();
    vpn.logrotate_rule = (root_ / "logrotate.d/openvpn").string();
    // openvpn's folder and its log folder lie where only root may change them, never below the API
    // socket's folder (root_, opened to the group by the worker): a temporary folder of their own.
    std::string vpn_run = (std::filesystem::temp_directory_path() / "voq-vpn-run-XXXXXX").string();
    vpn_run_ = ::mkdtemp(vpn_run.data());
    vpn.management_socket = (vpn_run_ / "mgmt/management.sock").string();
    vpn.log_folder = (vpn_run_ / "log/openvpn").string();
    vpn.log_file = (vpn_run_ / "log/openvpn/openvpn.log").string();
    vpn.device_db_url = "http://" + platform_->app_address() + "/api/v1/devicedb";
    vpn.rerun_pause = 20ms;
    vpn.management_answer_delay = 20ms;
    vpn.management_io_limit = 200ms;
    std::filesystem::create_directories(root_ / "logrotate.d");
    service_defaults_ = std::make_unique<ScopedServiceDefaults>(std::move(service));

    factory_ = std::make_unique<ScopedAwsConnectionFactory>([this](const connections::aws::Connection& settings) {
      std::lock_guard lock(factory_mutex_);
      made_settings_.push_back(settings);
      made_.push_back(std::make_shared<ScriptedConnection>(behaviour_));
      return made_.back();
    });

    pkg::remote::WorkerOptions options;
    options.unix_sock = setting.UnixSock;
    options.remote_ctrl_sock = setting.RemoteCtrlUnixSock;
    options.remote_api_prefix = setting.RemoteAPIPrefix;
    options.stop_bound = 5s;
    worker_ = pkg::remote::Worker::Manager(options);
    worker_->AddPlugin("message uploader", plugin::message::New);
    worker_->AddPlugin("devicedb", plugin::devicedb::New);
    worker_->AddPlugin("store", plugin::store::New);
    plugins_.Attach(worker_->Router());
    channel_ = std::make_shared<Voq::StatusChannel>(1000);
  }

  void TearDown() override {
    StopWorker();
    factory_.reset();
    service_defaults_.reset();
    cloud_defaults_.reset();
    {
      std::lock_guard lock(factory_mutex_);
      made_.clear();
    }
    CloudServiceTest::TearDown();
    if (!vpn_run_.empty()) std::filesystem::remove_all(vpn_run_);
  }

  void StopWorker() {
    if (worker_) worker_->Stop();
    voq_ = nullptr;
    worker_.reset();
  }

  // An enrolment of the device: the pair in the secrets service, the folder and the record.
  void Enrol(Setting& record) {
    const std::string personal = R"({"model_name":"OVX-1200","mac":"0090E80A1B2C","serial_number":"SN0000000042"})";
    auto issued = testing::fakecloud::IssueEnrolmentCertificate(
        kSerial, "Acme", personal, conf::ReadFile(pki_->enrolment_ca.cert.string()).value(),
        conf::ReadFile(pki_->enrolment_ca.key.string()).value());
    ASSERT_TRUE(issued) << issued.error().message();
    const auto cert = sms().add_certificate(kEnrollCertFile, issued->cert_pem, false, kCertSourceName);
    const auto key = sms().add_key(kEnrollKeyFile, issued->key_pem, kCertSourceName);
    record.Certificates = {
        .CaCertFile = kEnrollCertFile, .CaCertID = cert.uuid, .CaPkFile = kEnrollKeyFile, .CaPkID = key.uuid};
    WriteInFolder(kEnrollCertFile, issued->cert_pem);
    WriteInFolder(kEnrollKeyFile, issued->key_pem);
  }

  // The record in "voq.json": enrolled, the connection switched on, a pass every retry_sec.
  void WriteEnabledRecord(std::int64_t retry_sec = 1) {
    Setting record = DefaultSetting();
    Enrol(record);
    record.Conn.Enable = true;
    record.Conn.RetryDelaySec = retry_sec;
    WriteInFolder(kSettingFile, EncodeSetting(record, 2));
  }

  // Hosts the service (with a VPN when given) and starts the worker; the status channel is in
  // place before the service starts.
  void StartWorker(std::shared_ptr<VPNControl> vpn = nullptr) {
    worker_->AddService(kServiceName, kServiceDisplayName,
                        [vpn](const auto& ctx, auto& worker) { return NewWithVPN(ctx, worker, vpn); });
    voq_ = dynamic_cast<Voq*>(worker_->GetService(kServiceName).get());
    ASSERT_NE(voq_, nullptr);
    voq_->setStatusChannel(channel_);
    worker_->Start((root_ / "ready").string());
    WaitForHTTP();
  }
  // The worker's start returns once its HTTP socket is there, which may be before it accepts.
  void WaitForHTTP() {
    const std::string path = internal::util::GetCloudSetting().UnixSock;
    ASSERT_TRUE(::voq::testing::support::Eventually([&] {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      path.copy(address.sun_path, sizeof address.sun_path - 1);
      const internal::base::FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      return socket.get() >= 0 &&
             ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    })) << path;
  }

  // The statuses of the records that reached the channel since the last call.
  std::vector<std::string> TakeStatuses() {
    std::vector<std::string> statuses;
    while (auto record = channel_->TryPop()) {
      records_.push_back(nlohmann::json::parse(*record));
      statuses.push_back(records_.back()["status"]);
    }
    return statuses;
  }
  // Waits until a record with this status arrived (keeping every record taken on the way).
  bool WaitStatus(const std::string& status, const std::string& message = "") {
    return Eventually([&] {
      (void)TakeStatuses();
      for (const auto& record : records_) {
        if (record["status"] == status && record["message"] == message) return true;
      }
      return false;
    });
  }
  std::vector<std::string> Statuses() {
    (void)TakeStatuses();
    std::vector<std::string> out;
    for (const auto& record : records_) out.push_back(record["status"]);
    return out;
  }

  std::vector<std::shared_ptr<ScriptedConnection>> Made() {
    std::lock_guard lock(factory_mutex_);
    return made_;
  }
  // The audit ids posted, in order.
  std::vector<std::string> AuditIDs() {
    std::vector<std::string> ids;
    for (const auto& entry : platform_->audit().entries()) ids.push_back(nlohmann::json::parse(entry)["auditId"]);
    return ids;
  }
  // A request on the worker's HTTP socket, with the header connectionid when one is given.
  internal::web::testing::Reply Api(const std::string& method, const std::string& path, const std::string& body = "",
                                    const std::string& connection = "voq-1") {
    auto client = internal::web::testing::Client::Unix(internal::util::GetCloudSetting().UnixSock);
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (!connection.empty()) headers.push_back("connectionid: " + connection);
    return client.request(method, path, body, headers);
  }
  // The "data" of a plugin route's answer (its path under the plugins' prefix), for voq-1.
  nlohmann::json PluginData(const std::string& path) {
    const auto reply = Api("GET", internal::util::GetCloudSetting().PluginAPIPrefix + path);
    if (reply.status != 200) return {{"status", reply.status}, {"body", reply.body}};
    return nlohmann::json::parse(reply.body, nullptr, false).value("data", nlohmann::json());
  }
  std::string GroupFile() const { return (root_ / "conf" / "messages" / "voq-1.json").string(); }
  std::string TwinFile() const { return (root_ / "conf" / "twin" / "voq-1.json").string(); }
  testing::fakecloud::RegistrationService& registration() { return *cloud_->registration(); }
  bool Logged(const std::string& text) { return recorded_->Contains(text); }
  std::string LogText() { return recorded_->Text(); }
  std::string StoreFile() const { return (root_ / "conf" / "store" / "voq-1.json").string(); }

  // The project the registration names; a fixture may change it before SetUp.
  testing::fakecloud::CloudProject project_{.name = "Plant", .id = "p-1", .organization = "Acme"};
  std::unique_ptr<ScopedCloudDefaults> cloud_defaults_;
  std::unique_ptr<ScopedServiceDefaults> service_defaults_;
  std::unique_ptr<ScopedAwsConnectionFactory> factory_;
  std::mutex factory_mutex_;
  ScriptedConnection::Behaviour behaviour_;
  std::vector<std::shared_ptr<ScriptedConnection>> made_;
  std::vector<connections::aws::Connection> made_settings_;
  PluginRequests plugins_;
  std::unique_ptr<pkg::remote::Worker> worker_;
  Voq* voq_ = nullptr;
  std::shared_ptr<Voq::StatusChannel> channel_;
  // openvpn's run folder (see SetUp).
  std::filesystem::path vpn_run_;
  std::vector<nlohmann::json> records_;
  std::shared_ptr<RecordedLog> recorded_ = std::make_shared<RecordedLog>();
};

}  // namespace voq::pkg::voq::testing_service
