#include "connections/aws/dm_entry.h"

#include "internal/fatal/fatal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <spdlog/logger.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "connections/aws/provider.h"
#include "connections/aws/root_ca.h"
#include "internal/gofmt/gofmt.h"
#include "internal/orvanta/certmgmt/tls_certificate.h"
#include "internal/util/jobs.h"
#include "internal/util/settings.h"

namespace voq::connections::aws {

using internal::gofmt::Sprintf;
using internal::task::Context;
using internal::task::ContextPtr;

namespace {

std::string NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// Writes the whole text to a new file; a file that could not be written completely is removed,
// so that a cut-off certificate never stays behind to be trusted later.
bool WriteNewFile(const std::string& path, std::string_view text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0)
      ok = false;
    else
      done += static_cast<std::size_t>(wrote);
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

void ExitProcess(const internal::util::Entry& log, const std::string& message) {
  log.Log(spdlog::level::critical, message);
  if (log.logger()) log.logger()->flush();
  internal::fatal::Exit(1);
}

}  // namespace

std::shared_ptr<DmEntry> New(const aws::Connection& conn, Defaults defaults) {
  return std::make_shared<DmEntry>(conn, std::move(defaults));
}

DmEntry::DmEntry(const aws::Connection& conn, Defaults defaults)
    : defaults_(std::move(defaults)),
      log_(internal::util::LogNew().WithField("origin", conn.ConnectionID)),
      conn_(conn) {
  vendor_ = std::make_shared<provider>(internal::util::LogNew().WithField("origin", "aws"),
                                       defaults_.command_reply_max_bytes);
  callbacks_ = cloud::NewCallbacks(log_, vendor_, conn.ConnectionID, conn.Origin, defaults_.callbacks);
  callbacks_->SetReportedFunc([this](const std::string& document) { return Report(document); });
  callbacks_->SetD2CMessageFunc([this](const pkg::ipc::MessageData& message) { return SendMessage(message); });
  callbacks_->SetD2CPublishFunc([this](const pkg::ipc::MessageData& message, cloud::D2CPublishDone done) {
    publishMessage(message, std::move(done));
  });
  callbacks_->SetMsgCallbackCheck(conn.MsgCallbackCheck);
  callbacks_->SetSupportTwin(conn.SupportTwin);
  callbacks_->SetSupportCommands(conn.SupportCommands);
}

DmEntry::~DmEntry() {
  bool running = false;
  {
    std::lock_guard lock(ctxMutex_);
    running = ctx_ != nullptr && !ctx_->done();
  }
  if (running) (void)Stop();
  // The client joins its handler tasks when it goes; a handler that waits for the client lock must
  // not be held up by it, so the client is taken out first and ended outside the lock.
  std::unique_ptr<mqtt::Client> client;
  {
    std::unique_lock lock(clientMutex_);
    client = std::move(mqttClient_);
  }
  client.reset();
  callbacks_.reset();
}

void DmEntry::SetOnStatusChangeCallback(cloud::OnStatusChangeFunc callback) {
  callbacks_->SetOnStatusChangeCallback(std::move(callback));
}

mqtt::Client* DmEntry::GetMQTTClient() const {
  std::shared_lock lock(clientMutex_);
  return mqttClient_.get();
}

std::optional<Error> DmEntry::GetInitTopicsError(const std::string& step) const {
  std::lock_guard lock(mutex_);
  auto it = stepErrors_.find(step);
  return it == stepErrors_.end() ? std::nullopt : it->second;
}

void DmEntry::setStepError(const std::string& step, const Result<>& outcome) {
  std::lock_guard lock(mutex_);
  stepErrors_[step] = outcome ? std::nullopt : std::optional<Error>(outcome.error());
}

std::string DmEntry::ErrorMessage() const {
  std::lock_guard lock(mutex_);
  return errorMessage_;
}

aws::Connection DmEntry::Settings() const {
  std::lock_guard lock(mutex_);
  return conn_;
}

std::string DmEntry::deviceID() const {
  std::lock_guard lock(mutex_);
  return conn_.DeviceID;
}

std::string DmEntry::Topic(const std::string& topic_template) const {
  return Sprintf(topic_template, deviceID());
}

ContextPtr DmEntry::connectCtx() const {
  std::lock_guard lock(ctxMutex_);
  return ctx_;
}

Result<> DmEntry::Start() {
  std::lock_guard lock(lock_);
  {
    std::lock_guard ctx_lock(ctxMutex_);
    ctx_ = Context::WithCancel(Context::Background());
  }
  internal::util::Jobs jobs;
  jobs.Tasks = {
      {"init", [this] { return callbacks_->Start(); }, {}},
      // The tunnel switch stays off in this program, so no runner exists and this step is skipped.
      {"start tunnel mgmt", [this] { return tunnel_ ? tunnel_->start() : Result<>{}; },
       [this] { return enableTunnel_; }},
      {"disconnect last session",
       [this] {
         mqttDisconnect();
         return Result<>{};
       },
       [this] { return callbacks_->IsConnected(); }},
      {"init mqtt client", [this] { return mqttClinetInit(); }, {}},
      {"connect", [this] { return mqttConnect(); }, {}},
  };
  jobs.Run(log_, true);
  if (jobs.Err) return std::unexpected(*jobs.Err);
  return {};
}

Result<> DmEntry::Stop() {
  std::lock_guard lock(lock_);
  internal::util::Jobs jobs;
  jobs.Tasks = {
      {"stopping",
       [this]() -> Result<> {
         const auto ctx = connectCtx();
         if (!ctx) return Fail("last connect handle is fail");
         ctx->cancel();
         return callbacks_->Stop();
       },
       {}},
      {"stop tunnel mgmt", [this] { return tunnel_ ? tunnel_->stop() : Result<>{}; },
       [this] { return enableTunnel_; }},
      {"disconnect",
       [this] {
         mqttDisconnect();
         return Result<>{};
       },
       {}},
  };
  jobs.Run(log_, true);
  if (jobs.Err) return std::unexpected(*jobs.Err);
  return {};
}

Result<> DmEntry::Reconnect() {
  mqttDisconnect();
  return mqttConnect();
}

std::string DmEntry::getDefaultCaCertPath() {
  const std::string path =
      (std::filesystem::path(internal::util::GetCloudSetting().ConfigFolderPath) / defaults_.root_ca_file_name)
          .string();
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 || errno != ENOENT) return path;
  if (WriteNewFile(path, AmazonRootCA1(), 0644)) return path;
  // Someone else made it in the meantime: theirs is kept, as any existing file is.
  if (errno == EEXIST) return path;
  return "";
}

Result<> DmEntry::mqttClinetInit() {
  aws::Connection conn = Settings();
  mqtt::ClientOptions options;
  options.Host = conn.Host;
  options.Port = defaults_.port;
  options.KeepAlive = std::chrono::seconds(conn.KeepAlive);
  options.ConnectTimeout = defaults_.connect_timeout;
  options.WriteTimeout = defaults_.write_timeout;
  options.PingTimeout = defaults_.ping_timeout;
  options.AckTimeout = defaults_.ack_timeout;
  options.MaxInflight = defaults_.max_inflight;
  options.CleanSession = true;

  if (internal::util::GetCloudSetting().APP.Name == "voqclient") {
    if (conn.RootCaPath.empty()) conn.RootCaPath = getDefaultCaCertPath();
    if (conn.RootCaPath.empty()) return Fail("generate default root ca cert file failed, err: empty");
    const internal::orvanta::certmgmt::TLSCertificate source{conn.RootCaPath, conn.CertPath, conn.KeyPath,
                                                             std::nullopt};
    auto tls = source.GetTLS(defaults_.port, conn.Host, "1.2", true);
    if (!tls) return Fail(Sprintf("get tls config failed, error:%s", tls.error().message()));
    options.TLS = std::move(*tls);
  }

  // Without a thing name the client id is a fresh UUID, and it names the thing in every topic too.
  if (conn.DeviceID.empty()) conn.DeviceID = NewUUID();
  options.ClientID = conn.DeviceID;
  {
    std::lock_guard lock(mutex_);
    conn_.RootCaPath = conn.RootCaPath;
    conn_.DeviceID = conn.DeviceID;
  }
  options.OnConnect = [this](mqtt::Client& client) { onConnection(client); };
  options.OnConnectionLost = [this](mqtt::Client& client, const Error& error) { onDisConnection(client, error); };

  auto fresh = std::make_unique<mqtt::Client>(std::move(options));
  std::unique_ptr<mqtt::Client> old;
  {
    std::unique_lock lock(clientMutex_);
    old = std::exchange(mqttClient_, std::move(fresh));
  }
  old.reset();  // an entry is started once; a client of an earlier start ends here
  return {};
}

Result<> DmEntry::mqttConnect() {
  std::optional<mqtt::Token> token;
  {
    std::shared_lock lock(clientMutex_);
    if (mqttClient_) token = mqttClient_->Connect();
  }
  const auto ctx = connectCtx();
  bool completed = false;
  if (token) {
    for (int i = 0; i < defaults_.connect_tries && ctx && !ctx->done(); ++i) {
      if (token->WaitTimeout(defaults_.connect_try_interval)) {
        completed = true;
        break;
      }
    }
  }
  if (completed && !token->error()) return {};
  std::lock_guard order(statusMutex_);
  // Up since the wait ended: its connect handler reports it, and this connect did not fail.
  if (token && token->Done() && !token->error()) return {};
  std::string message = "connection timeout";
  if (completed) message = token->error()->message();
  {
    std::lock_guard lock(mutex_);
    errorMessage_ = message;
  }
  callbacks_->OnConnectionCallback(cloud::kStatusConnectFailed, 0);
  return Fail(message);
}

void DmEntry::mqttDisconnect() {
  {
    std::shared_lock lock(clientMutex_);
    // Also abandons a connect still in progress, so that a late CONNACK never brings up a link
    // that nobody wants any more.
    if (mqttClient_) mqttClient_->Disconnect(std::chrono::milliseconds(0));
  }
  // A connect handler still waiting to report finds the link gone and reports nothing.
  std::lock_guard order(statusMutex_);
  if (callbacks_->IsConnected()) callbacks_->OnConnectionCallback(cloud::kStatusLost, 0);
}

void DmEntry::onConnection(mqtt::Client& client) {
  if (defaults_.before_connected_report) defaults_.before_connected_report();
  {
    std::lock_guard order(statusMutex_);
    if (!client.IsConnected()) {
      // Ended before its turn: whatever ended it has reported, or will, after this.
      log_.Info("link ended before it was reported up");
      return;
    }
    {
      std::lock_guard lock(mutex_);
      initTopic_ = true;
    }
    // The worker and the service learn of the link before any topic is subscribed.
    callbacks_->OnConnectionCallback(cloud::kStatusConnected, 0);
  }
  if (Settings().SupportTwin) {
    auto ready = initTopics(client);
    if (ready) {
      std::lock_guard lock(mutex_);
      initTopic_ = false;
    } else if (mqtt::IsNotConnected(ready.error()) || !client.IsConnected()) {
      // The link went, or was ended because it left a step unanswered: the connection-lost handler
      // reports the loss and the service connects again.
      log_.Error("init aws thing topics failed, retry:" + ready.error().message());
    } else {
      // Refused for what it asks (a filter or topic that MQTT or the broker refuses): no new link
      // mends that.
      log_.Error("init aws thing topics failed, panic retry after 5 sec:" + ready.error().message());
      std::this_thread::sleep_for(defaults_.restart_delay);
      const std::string message = Sprintf("restart app: %v", ready.error());
      if (defaults_.restart_process) {
        defaults_.restart_process(log_, message);
      } else {
        ExitProcess(log_, message);
      }
    }
  }
  if (callbacks_->IsConnected() && callbacks_->GetMonitorData().LatestReportedState == "failed") {
    callbacks_->OnTwinCallback(kCompleteDesired, "{}");
  }
}

void DmEntry::onDisConnection(mqtt::Client& client, const Error& error) {
  log_.Error("disconnect, reason:" + error.message());
  std::lock_guard order(statusMutex_);
  // A newer link is up already: its connect handler reports it.
  if (client.IsConnected()) return;
  callbacks_->OnConnectionCallback(cloud::kStatusLost, 1);
}

std::optional<Error> DmEntry::awaitSetUp(mqtt::Client& client, const mqtt::Token& token, const char* operation,
                                         std::chrono::milliseconds bound) {
  if (!token.WaitTimeout(bound)) {
    // A link that does not carry the set-up's answer in time is as good as lost: it ends as a lost
    // one (the connection-lost handler reports it and the service connects again), and the
    // operation fails as "Not Connected" with the reason. Only an operation still waiting on the
    // current link ends it: one that has just completed, or went with its link, changes nothing.
    client.DropLinkFor(token, Sprintf("no answer to the %s within %v", operation, bound));
    token.Wait();
  }
  return token.error();
}

Result<> DmEntry::subscribe(mqtt::Client& client, const std::vector<Subscription>& table) {
  for (const auto& subscription : table) {
    const std::string topic = Topic(subscription.topic_template);
    auto token = client.Subscribe(topic, 1, subscription.handler);
    if (auto error = awaitSetUp(client, token, "subscribe", defaults_.subscribe_bound)) {
      return std::unexpected(Error(Sprintf("subscribe topic:%s failed, error: %v", topic, *error), error->code()));
    }
  }
  return {};
}

Result<> DmEntry::publish(mqtt::Client& client, const std::string& topic, const std::string& payload, bool set_up) {
  auto token = client.Publish(topic, 1, false, payload);
  if (set_up) {
    if (auto error = awaitSetUp(client, token, "publish", defaults_.publish_bound)) {
      return std::unexpected(
          Error(Sprintf("publish message to topic:%s failed, err:%v", topic, *error), error->code()));
    }
    return {};
  }
  // A publish that the broker has not acknowledged in time is not known to have arrived: it
  // counts as failed, and the caller's retry or hand-back takes over.
  auto sent = token.Await(defaults_.publish_bound);
  if (sent) return {};
  if (!token.Done()) log_.Debug("publish timeout!, wait publish completed again");
  return std::unexpected(
      Error(Sprintf("publish message to topic:%s failed, err:%v", topic, sent.error()), sent.error().code()));
}

Result<> DmEntry::publishNow(const std::string& topic, const std::string& payload) {
  std::shared_lock lock(clientMutex_);
  if (!mqttClient_) return Fail(Sprintf("publish message to topic:%s failed, err:%v", topic, mqtt::kNotConnected));
  return publish(*mqttClient_, topic, payload);
}

}  // namespace voq::connections::aws
