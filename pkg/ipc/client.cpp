#include "pkg/ipc/client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <system_error>

#include "internal/gofmt/gofmt.h"
#include "internal/httpclient/client.h"
#include "internal/task/task_group.h"
#include "internal/util/path_escape.h"
#include "internal/util/settings.h"
#include "pkg/ipc/client_stream.h"
#include "pkg/ipc/control.h"
#include "pkg/ipc/limits.h"
#include "pkg/ipc/stream_error.h"

namespace voq::pkg::ipc {

using internal::gofmt::Sprintf;
using internal::task::Context;
using internal::task::ContextPtr;
using namespace std::chrono_literals;

namespace {

constexpr const char* kClosed = "ipc client is closed";
constexpr const char* kReconnecting = "ipc client is reconnecting";
// While the worker registers a re-opened connection, its state route does not know it yet.
constexpr int kResendStateTries = 50;
constexpr auto kResendStatePause = 100ms;
// How often a wait for the channel looks at the client's life.
constexpr auto kReadyPoll = 100ms;

// The text of a send that found its stream dead; the stream's status is read by its task.
constexpr const char* kStreamEnded = "EOF";

std::string DialTarget(const std::string& path) {
  const auto tcp = path.find("tcp:");
  if (tcp != std::string::npos) return std::string(path).erase(tcp, 4);
  return "unix://" + path;
}

const char* ChannelStateName(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE:
      return "IDLE";
    case GRPC_CHANNEL_CONNECTING:
      return "CONNECTING";
    case GRPC_CHANNEL_READY:
      return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN:
      return "SHUTDOWN";
  }
  return "UNKNOWN";
}

// Waits until the channel is connected, at most until deadline; empty when it is, else why not.
// The C++ stub opens a stream without telling whether the worker can be reached, so a try counts
// as failed unless the channel is up first.
std::string WaitReady(grpc::Channel& channel, std::chrono::steady_clock::time_point deadline, const ContextPtr& life) {
  auto state = channel.GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return Sprintf("rpc error: code = Unavailable desc = connection is %s", ChannelStateName(state));
    }
    if (life->done()) return ErrorText(CanceledStatus());
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return Sprintf("rpc error: code = Unavailable desc = connection is %s", ChannelStateName(state));
    }
    const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, kReadyPoll);
    channel.WaitForStateChange(state, std::chrono::system_clock::now() + slice);
    state = channel.GetState(true);
  }
  return {};
}

}  // namespace

// What Connect was given, read once; immutable, shared by the sessions made from it.
struct Client::Identity {
  Metadata md;
  std::string clientType;
  std::string connectionID;
  std::string origin;
  std::vector<std::string> twinDisable;
  std::vector<std::string> msgDisable;
};

// One connect: the channel, its stub, its context and its streams with their tasks.
//
// The Desired and Monitor streams are reactors and hold no thread while they wait; the Message
// stream, the busy path, is read by a task of its own. The close cancels the calls, waits for the
// reactors' end and joins the tasks before the session may go.
struct Client::Session : std::enable_shared_from_this<Session> {
  using DesiredStream = ClientStream<DesiredRequest, ReportedReply>;
  using MonitorStream = ClientStream<MonitorResponse, MonitorRequest>;

  std::shared_ptr<const Identity> id;
  ContextPtr ctx;
  std::shared_ptr<grpc::Channel> conn;
  std::unique_ptr<ExportEngineClient> cli;

  grpc::ClientContext messageCall;
  std::shared_ptr<DesiredStream> desired;
  std::unique_ptr<grpc::ClientReaderWriter<MessageData, MessageData>> msgStream;
  std::shared_ptr<MonitorStream> monitor;
  // The session's number; the worker's closing notice read on its Message stream carries it.
  std::uint64_t serial = 0;
  // Set by the task that read the stream's status; read by the close after joining the tasks.
  bool msgFinished = false;
  // Set when this client closed the sending side of the Message stream: its end is expected.
  std::atomic<bool> sendClosed{false};
  // Ends when the Message stream's task has read the stream's end (or stopped).
  ContextPtr msgEnded = Context::WithCancel(Context::Background());
  // Set under gmux once the session has been closed.
  bool closed = false;

  // The monitor requests' state, under handlerMutex. handlerCtx is the running handler's context
  // (for SendMonitor and the next Stop); a Stop that found the handler still running leaves the
  // next read to the run's end.
  mutable std::mutex handlerMutex;
  ContextPtr handlerCtx;
  MonitorRequest::RequestType lastCommand = MonitorRequest::Stop;
  bool handlerRunning = false;
  bool stopWaiting = false;

  // The stream task and the handler runs. Declared after the streams: joined before they go.
  internal::task::TaskGroup tasks;
  // Cancels the three calls when ctx ends; removed first when the session goes.
  Context::Hook cancelCalls;

  [[nodiscard]] ContextPtr handlerContext() const {
    std::lock_guard lock(handlerMutex);
    return handlerCtx;
  }

  // The last offer of a stream that waited for room in its channel: withdrawn when the session
  // closes, so that a reply of a closed session does not wait for room any more. Tickets grow, and
  // a stream has one offer waiting at most, so the latest is the one that may still wait.
  std::mutex waitingMutex;
  std::uint64_t reportedWaiting = 0;
  void keepWaiting(std::uint64_t& waiting, std::uint64_t ticket) {
    std::lock_guard lock(waitingMutex);
    waiting = std::max(waiting, ticket);
  }

  // Ends the streams once ctx has ended: waits for the reactors' end, joins the tasks and reads the
  // Message stream's status unless its task did.
  void closeStreams() {
    if (desired) desired->Close();
    if (monitor) monitor->Close();
    tasks.join();
    if (msgStream && !msgFinished) (void)msgStream->Finish();
    msgFinished = true;
  }
};

// A mutex whose waiters give up when a context ends.
class Client::SendLock {
 public:
  // Waits for the lock; false when bound ended first. A null bound waits without end.
  bool lock(const ContextPtr& bound) {
    Context::Hook hook;  // removed after the mutex below is released: its callback takes it
    if (bound) hook = bound->wake_on_cancel(mutex_, released_);
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return !held_ || (bound && bound->done()); });
    if (held_) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }

  class Guard {
   public:
    Guard(SendLock& lock, const ContextPtr& bound) : lock_(lock), owns_(lock.lock(bound)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owns_) lock_.unlock();
    }
    explicit operator bool() const { return owns_; }

   private:
    SendLock& lock_;
    const bool owns_;
  };

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
};

Client::Client(std::string path) : Client(std::move(path), internal::util::LogNew()) {}

Client::Client(std::string path, internal::util::Entry log)
    : path_(std::move(path)),
      log_(std::move(log)),
      mux_(std::make_unique<SendLock>()),
      life_(Context::WithCancel(Context::Background())) {}

Client::~Client() {
  (void)Disconnect();
}

void Client::SetMonitorHandler(MonitorFunc handler) {
  std::lock_guard lock(info_mutex_);
  monitorFunc_ = std::move(handler);
}

std::shared_ptr<Client::Session> Client::current() const {
  std::lock_guard lock(info_mutex_);
  return session_;
}

std::shared_ptr<const Client::Identity> Client::identity() const {
  std::lock_guard lock(info_mutex_);
  return identity_;
}

ContextPtr Client::life() const {
  std::lock_guard lock(info_mutex_);
  return life_;
}

std::string Client::ConnectionID() const {
  auto id = identity();
  return id ? id->connectionID : std::string();
}

std::string Client::Origin() const {
  auto id = identity();
  return id ? id->origin : std::string();
}

std::string Client::prefix() const {
  return Sprintf(" - [origin:%s] - ", Origin());
}

ContextPtr Client::GetContext() const {
  if (auto session = current()) return session->ctx;
  auto ended = Context::WithCancel(Context::Background());
  ended->cancel();
  return ended;
}

Result<void> Client::Connect(const Metadata& md, std::chrono::milliseconds interval) {
  auto id = std::make_shared<Identity>();
  id->md = md;
  id->clientType = FirstValue(md, kMetadataType).value_or("");
  id->connectionID = FirstValue(md, kMetadataConnectionID).value_or("");
  id->origin = FirstValue(md, kMetadataOrigin).value_or(id->connectionID);
  if (auto found = md.find(kMetadataDesiredDisable); found != md.end()) id->twinDisable = found->second;
  if (auto found = md.find(kMetadataMessageDisable); found != md.end()) id->msgDisable = found->second;
  if (!FirstValue(md, kMetadataType) || !FirstValue(md, kMetadataConnectionID)) {
    // The worker would refuse the streams anyway; the process goes on.
    log_.Errorf(" - [origin:%s] - connect refused: metadata must carry \"type\" and \"connectionid\"", id->origin);
    return Fail("ipc client metadata must carry \"type\" and \"connectionid\"");
  }

  std::lock_guard connection_lock(gmux_);
  // A client connected again is closed first: its tasks must not outlive their session.
  disconnectLocked();
  {
    std::lock_guard lock(info_mutex_);
    // A Connect after Disconnect starts a new life.
    if (life_->done()) life_ = Context::WithCancel(Context::Background());
    identity_ = std::move(id);
  }
  state_ = true;
  return connectLocked(interval);
}

Result<void> Client::connectLocked(std::chrono::milliseconds interval) {
  const auto id = identity();
  const auto life = this->life();
  const std::string target = DialTarget(path_);
  for (;;) {
    if (life->done()) return Fail("ipc client closed before its streams opened");
    log_.Debugf(" - [origin:%s] - try to connect rule server ...", id->origin);

    auto session = std::make_shared<Session>();
    session->id = id;
    session->serial = ++sessions_;
    grpc::ChannelArguments args;
    // One connection per client, as each dial has its own: a client that reconnects really
    // replaces its transport instead of sharing a pooled one.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetMaxReceiveMessageSize(static_cast<int>(kMaxMessageSize));
    args.SetMaxSendMessageSize(static_cast<int>(kMaxMessageSize));
    session->conn = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
    session->cli = ExportEngine::NewStub(session->conn);
    session->ctx = Context::WithCancel(life);

    const std::string unreachable =
        WaitReady(*session->conn, std::chrono::steady_clock::now() + std::max(interval, 100ms), life);
    if (unreachable.empty()) {
      if (deregisterPending_ && id->clientType == kTypeConnection) {
        // The closed session's transport broke before its registration could be given up: give it
        // up over the new one before the new streams register. Otherwise the worker keeps the dead
        // registration until it notices the broken transport, and the state sent after this
        // reconnection may reach that registration instead of the new one.
        if (callDirectCmd(*session, "deregister-connection", id->connectionID, life)) deregisterPending_ = false;
      }
      if (id->twinDisable.empty()) session->desired = std::make_shared<Session::DesiredStream>();
      session->monitor = std::make_shared<Session::MonitorStream>();
      if (session->desired) AttachMetadata(session->desired->context(), id->md);
      AttachMetadata(session->messageCall, id->md);
      AttachMetadata(session->monitor->context(), id->md);
      session->cancelCalls = session->ctx->on_cancel([raw = session.get()] {
        if (raw->desired) raw->desired->context().TryCancel();
        raw->messageCall.TryCancel();
        raw->monitor->context().TryCancel();
      });
      session->msgStream = session->cli->Message(&session->messageCall);

      {
        std::lock_guard lock(info_mutex_);
        session_ = session;
      }
      log_.Infof(" - [origin:%s] - connect to rule server success", id->origin);
      Session* raw = session.get();
      raw->tasks.spawn([this, raw] { messageTask(*raw); });
      startReported(*raw);
      startMonitor(*raw);
      return {};
    }

    for (const char* stream : {"desired", "message", "monitor"}) {
      log_.Debugf(" - [origin:%s] - open %s stream failed, err:%v", id->origin, stream, unreachable);
    }
    session->ctx->cancel();
    session.reset();
    if (life->wait_for(interval)) return Fail("ipc client closed before its streams opened");
  }
}

Result<void> Client::Disconnect() {
  // First end the life: a connect try or a reconnection in progress gives up, so the connection
  // lock below is not held up by a worker that cannot be reached.
  life()->cancel();
  {
    std::lock_guard connection_lock(gmux_);
    state_ = false;
    disconnectLocked();
  }
  // Outside the connection lock, which a running reconnection takes: with the client disabled
  // and its life over, it gives up at once.
  reconnection_.join();
  return {};
}

bool Client::Deregister() {
  const auto session = current();
  if (!session || session->ctx->done() || session->id->clientType != kTypeConnection) return false;
  // Known before the notice can come.
  deregistered_ = session->serial;
  return callDirectCmd(*session, "deregister-connection", session->id->connectionID, life()).has_value();
}

bool Client::CloseSend(std::chrono::milliseconds bound) {
  const auto session = current();
  if (!session || session->ctx->done() || !session->msgStream || !session->id->msgDisable.empty()) return false;
  const auto until = Context::WithTimeout(session->ctx, bound);
  {
    // No send may run beside the close of the sending side.
    SendLock::Guard guard(*mux_, until);
    if (!guard) return false;
    session->sendClosed = true;
    if (!session->msgStream->WritesDone()) return false;
  }
  const auto ended = Context::WithCancel(until);
  const auto hook = session->msgEnded->on_cancel([ended] { ended->cancel(); });
  ended->wait();
  return session->msgEnded->done();
}

void Client::disconnectLocked() {
  auto session = current();
  if (!session || session->closed) return;
  session->closed = true;
  if (session->id->clientType == kTypeConnection) {
    // Without the send lock: a sender may hold it while it waits for this close. The call has its
    // own bound, not the client's context, which may already have ended.
    deregisterPending_ = !callDirectCmd(*session, "deregister-connection", session->id->connectionID, nullptr);
  }
  session->ctx->cancel();
  session->closeStreams();
  if (session->reportedWaiting != 0) (void)desiredDone_.Withdraw(session->reportedWaiting);
}

Client::Renewal Client::renew(const std::shared_ptr<Session>& stale) {
  std::lock_guard connection_lock(gmux_);
  if (!state_) {
    log_.Infof(" - [origin:%s] - skip reconnect because global state is disable", Origin());
    return Renewal::kClosed;
  }
  // Another caller (a sender, or the reconnection after a stream's end) has already replaced it.
  if (const auto now = current(); now && now != stale && !now->closed) return Renewal::kAlreadyRenewed;
  disconnectLocked();
  if (!connectLocked(kReconnectInterval)) return Renewal::kClosed;
  return Renewal::kRenewed;
}

void Client::streamEnded(Session& session, const char* stream_name) {
  // A stream that ends because this client closes its session is no reason to reconnect.
  if (session.ctx->done()) return;
  log_.Infof(" - [origin:%s] - %s stream ended, reconnect all streams", session.id->origin, stream_name);
  std::lock_guard lock(reconnect_mutex_);
  ended_ = session.weak_from_this();
  if (reconnecting_) return;
  try {
    reconnection_.spawn([this] { reconnectTask(); });
    reconnecting_ = true;
  } catch (const std::system_error& e) {
    // The next stream end, or the next failing send, tries again.
    log_.Errorf(" - [origin:%s] - start reconnect failed, err:%v", session.id->origin, e.what());
  }
}

void Client::reconnectTask() {
  for (;;) {
    std::shared_ptr<Session> stale;
    {
      std::lock_guard lock(reconnect_mutex_);
      stale = ended_.lock();
      ended_.reset();
      if (!stale) {
        reconnecting_ = false;
        return;
      }
    }
    // A stream that the worker ends again right after each reconnection is not reopened in a busy
    // loop.
    const auto life = this->life();
    const auto since = std::chrono::steady_clock::now() - lastReconnect_;
    if (since < kReconnectInterval && life->wait_for(kReconnectInterval - since)) continue;
    lastReconnect_ = std::chrono::steady_clock::now();
    if (renew(stale) != Renewal::kRenewed) continue;
    // The state goes out under the send lock, so that it cannot overtake a newer UpdateStatus.
    SendLock::Guard guard(*mux_, life);
    if (guard) resendState(current());
  }
}

void Client::resendState(const std::shared_ptr<Session>& session) {
  std::optional<std::int64_t> state;
  {
    std::lock_guard lock(info_mutex_);
    state = lastState_;
  }
  if (!state || !session || session->id->clientType != kTypeConnection) return;
  Result<void> sent = Fail("not sent");
  for (int attempt = 0; attempt < kResendStateTries; ++attempt) {
    sent = putState(*state, session->ctx);
    if (sent || session->ctx->done() || session->ctx->wait_for(kResendStatePause)) break;
  }
  if (sent) {
    log_.Infof(" - [origin:%s] - connection state %d sent again after reconnect", session->id->origin, *state);
  } else {
    log_.Warnf(" - [origin:%s] - send connection state after reconnect failed, err:%v", session->id->origin,
               sent.error().message());
  }
}

Result<void> Client::sendWithRetry(const char* stream_name, const SendOnce& send) {
  SendLock::Guard guard(*mux_, life());
  if (!guard) return Fail(kClosed);
  bool retried = false;
  for (;;) {
    const auto life = this->life();
    const auto session = current();
    if (!session || life->done()) return Fail(kClosed);
    // A session whose context has ended is being replaced (or the client is closing): the renewal
    // below waits for the replacement instead of sending on it.
    if (!session->ctx->done()) {
      if (send(*session)) return {};
      if (life->done()) return Fail(kClosed);
      log_.Errorf(" - [origin:%s] - %s send ipc fail, err:%v", session->id->origin, stream_name, kStreamEnded);
    }
    // A stream that dies again right after a reconnection (the worker refusing it) is not
    // reopened in a busy loop.
    if (retried && life->wait_for(kReconnectInterval)) return Fail(kClosed);
    retried = true;
    const Renewal renewed = renew(session);
    if (renewed == Renewal::kClosed) return Fail(kClosed);
    if (renewed == Renewal::kRenewed) resendState(current());
  }
}

Result<void> Client::SendMessageData(const MessageData& message) {
  if (auto fits = CheckMessageSize(message); !fits) return fits;
  return sendWithRetry("message", [&](Session& session) { return session.msgStream->Write(message); });
}

Result<void> Client::SendMsg(std::int64_t message_id, std::int64_t created,
                             const std::vector<MessageProperty>& properties, const std::string& topic,
                             const std::string& data) {
  MessageData message;
  message.set_messageid(message_id);
  message.set_created(created);
  for (const auto& property : properties) *message.add_properties() = property;
  message.set_topic(topic);
  message.set_data(data);
  return SendMessageData(message);
}

Result<void> Client::SendDesired(const std::string& key, const std::string& data) {
  if (const auto id = identity()) {
    // The worker ends these clients' Desired streams at once: a retry would reconnect forever.
    if (id->clientType == kTypePlugin) return Fail("a plugin client has no desired stream");
    if (!id->twinDisable.empty()) return Fail("the desired stream is disabled");
  }
  DesiredRequest request;
  request.set_key(key);
  request.set_data(data);
  if (auto fits = CheckMessageSize(request); !fits) return fits;
  return sendWithRetry("desired",
                       [&](Session& session) { return session.desired != nullptr && session.desired->Write(request); });
}

Result<void> Client::SendMonitor(const MonitorResponse& report) {
  if (auto fits = CheckMessageSize(report); !fits) return fits;
  auto session = current();
  if (!session) return Fail(ErrorText(CanceledStatus()));
  // The wait for the send lock ends with the session, and with the running handler's context: a
  // handler told to stop must not wait behind a sender that is reconnecting.
  const auto bound = Context::WithCancel(session->ctx);
  Context::Hook handler_hook;
  if (auto handler = session->handlerContext()) handler_hook = handler->on_cancel([bound] { bound->cancel(); });
  SendLock::Guard guard(*mux_, bound);
  if (!guard || session->ctx->done() || !session->monitor) return Fail(ErrorText(CanceledStatus()));
  if (!session->monitor->Write(report)) return Fail(kStreamEnded);
  return {};
}

std::optional<CmdReply> Client::DirectCmd(const std::string& name, const std::string& payload) {
  SendLock::Guard guard(*mux_, life());
  auto session = current();
  if (!guard || !session || session->ctx->done()) {
    // A command does not wait for a reconnection, which lasts as long as the worker is away.
    const bool reconnecting = guard && session && !life()->done();
    log_.Errorf(" - [origin:%s] - directCmd ipc fail err:%v", Origin(),
                reconnecting ? std::string(kReconnecting) : ErrorText(CanceledStatus()));
    return std::nullopt;
  }
  return callDirectCmd(*session, name, payload, session->ctx);
}

std::optional<CmdReply> Client::callDirectCmd(const Session& session, const std::string& name,
                                              const std::string& payload, const ContextPtr& bound) {
  grpc::ClientContext call;
  AttachMetadata(call, session.id->md);
  call.set_deadline(std::chrono::system_clock::now() + kDirectCmdTimeout);
  Context::Hook cancel;  // declared after the call: removed before the call goes
  if (bound) cancel = bound->on_cancel([&call] { call.TryCancel(); });
  CmdReqest request;
  request.set_name(name);
  request.set_payload(payload);
  if (auto fits = CheckMessageSize(request); !fits) {
    log_.Errorf(" - [origin:%s] - directCmd ipc fail err:%v", session.id->origin, fits.error().message());
    return std::nullopt;
  }
  CmdReply reply;
  const grpc::Status status = session.cli->DirectCmd(&call, request, &reply);
  cancel.reset();
  if (!status.ok()) {
    log_.Errorf(" - [origin:%s] - directCmd ipc fail err:%v", session.id->origin, ErrorText(status));
    return std::nullopt;
  }
  return reply;
}

Result<void> Client::UpdateStatus(std::int64_t state, const std::string& /*message*/) {
  const auto life = this->life();
  SendLock::Guard guard(*mux_, life);
  if (!guard) return Fail(kClosed);
  {
    std::lock_guard lock(info_mutex_);
    lastState_ = state;
  }
  return putState(state, life);
}

Result<void> Client::putState(std::int64_t state, const ContextPtr& bound) {
  const std::string id = ConnectionID();
  if (id.empty()) return Fail("ipc client has no connection id");
  const auto& setting = internal::util::GetCloudSetting();
  internal::httpclient::Request request;
  request.method = "PUT";
  request.url = "http://unix" + setting.RemoteAPIPrefix + "/connections/" + internal::util::EscapeSegment(id) +
                "/state?state=" + std::to_string(state);
  request.unix_socket = setting.UnixSock;
  request.headers = {{"Content-Type", "application/json"}};
  request.keep_alive = false;
  request.follow_redirects = false;
  request.context = bound;
  auto response = internal::httpclient::Do(request);
  if (!response) return std::unexpected(response.error());
  if (response->status < 200 || response->status > 299) {
    return Fail(Sprintf("code:%d, msg:%s", response->status, response->body));
  }
  return {};
}

void Client::messageTask(Session& session) {
  const Identity& id = *session.id;
  if (!id.msgDisable.empty()) {
    log_.Debugf(" - [origin:%s] - message routine disabled", id.origin);
    return;
  }
  struct Ended {
    Session& session;
    ~Ended() { session.msgEnded->cancel(); }
  } ended{session};
  while (!session.ctx->done()) {
    MessageData message;
    if (!session.msgStream->Read(&message)) {
      const grpc::Status status = session.msgStream->Finish();
      session.msgFinished = true;
      // After this client closed its sending side, the end is the one it waits for.
      if (session.sendClosed) return;
      (void)IsStreamError(status, id.origin, "message-routine", "exit", log_);
      streamEnded(session, "message");
      return;
    }
    if (IsDeregisteredNotice(message)) message.set_created(static_cast<std::int64_t>(session.serial));
    if (!msgDone_.PushCtx(session.ctx, std::move(message))) break;
  }
  log_.Debugf(" - [origin:%s] - message routine exit, err:%v", id.origin, session.ctx->err());
}

void Client::startReported(Session& session) {
  const Identity& id = *session.id;
  if (!session.desired) {
    log_.Debugf(" - [origin:%s] - reported routine exit, because desired stream is disabled", id.origin);
    return;
  }
  const auto open = [&session](grpc::ClientContext* call,
                               grpc::ClientBidiReactor<DesiredRequest, ReportedReply>* reactor) {
    session.cli->async()->Desired(call, reactor);
  };
  if (id.clientType == kTypePlugin) {
    // Opened, as the worker expects, but never read.
    log_.Debugf(" - [origin:%s] - reported routine exit, plugin client no need to handle desired stream", id.origin);
    session.desired->Start(open, nullptr, nullptr);
    return;
  }
  Session* raw = &session;
  session.desired->Start(
      open, [this, raw](ReportedReply reply) { reported(*raw, std::move(reply)); },
      [this, raw](const grpc::Status& status) {
        (void)IsStreamError(status, raw->id->origin, "reported-routine", "exit", log_);
        streamEnded(*raw, "desired");
      });
}

void Client::reported(Session& session, ReportedReply reply) {
  // A full channel holds the stream up without a thread: the reply waits in the channel's line,
  // and the pop that lets it in starts the next read.
  const auto stream = session.desired;
  internal::queue::Queue<ReportedReply>::Ticket ticket = 0;
  switch (desiredDone_.Offer(
      std::move(reply), [stream] { (void)stream->ReadNext(); }, &ticket)) {
    case internal::queue::Queue<ReportedReply>::Offered::kAdded:
      (void)stream->ReadNext();
      return;
    case internal::queue::Queue<ReportedReply>::Offered::kWaiting:
      session.keepWaiting(session.reportedWaiting, ticket);
      return;
    case internal::queue::Queue<ReportedReply>::Offered::kDropped:
      return;
  }
}

void Client::startMonitor(Session& session) {
  const Identity& id = *session.id;
  const auto open = [&session](grpc::ClientContext* call,
                               grpc::ClientBidiReactor<MonitorResponse, MonitorRequest>* reactor) {
    session.cli->async()->Monitor(call, reactor);
  };
  MonitorFunc handler;
  {
    std::lock_guard lock(info_mutex_);
    handler = monitorFunc_;
  }
  if (id.clientType == kTypePlugin || !handler) {
    if (id.clientType == kTypePlugin) {
      log_.Debugf(" - [origin:%s] - monitor routine exit, plugin client no need to handle monitor stream", id.origin);
    }
    session.monitor->Start(open, nullptr, nullptr);
    return;
  }
  Session* raw = &session;
  session.monitor->Start(
      open,
      [this, raw, handler](MonitorRequest request) {
        if (monitorRequest(*raw, handler, request.command())) (void)raw->monitor->ReadNext();
      },
      [this, raw](const grpc::Status& status) {
        (void)IsStreamError(status, raw->id->origin, "monitor-routine", "exit", log_);
        streamEnded(*raw, "monitor");
      });
}

bool Client::monitorRequest(Session& session, const MonitorFunc& handler, MonitorRequest::RequestType command) {
  switch (command) {
    case MonitorRequest::Start: {
      std::lock_guard lock(session.handlerMutex);
      if (session.lastCommand != MonitorRequest::Start) startHandlerLocked(session, handler);
      session.lastCommand = command;
      return true;
    }
    case MonitorRequest::Stop: {
      ContextPtr running;
      bool read_next = true;
      {
        std::lock_guard lock(session.handlerMutex);
        session.lastCommand = command;
        running = session.handlerCtx;
        if (running && session.handlerRunning) {
          // The next request is read once the run has ended, so that a Start after this Stop
          // never runs the handler twice at a time.
          session.stopWaiting = true;
          read_next = false;
        } else {
          session.handlerCtx.reset();
        }
      }
      if (running) running->cancel();
      return read_next;
    }
    default:
      return true;
  }
}

void Client::startHandlerLocked(Session& session, const MonitorFunc& handler) {
  auto running = Context::WithCancel(session.ctx);
  session.handlerCtx = running;
  session.handlerRunning = true;
  Session* raw = &session;
  try {
    session.tasks.spawn([this, raw, handler, running] {
      try {
        handler(running);
      } catch (const std::exception& e) {
        log_.Errorf(" - [origin:%s] - monitor handler failed, err:%v", raw->id->origin, e.what());
      }
      bool read_next = false;
      {
        std::lock_guard lock(raw->handlerMutex);
        raw->handlerRunning = false;
        if (raw->stopWaiting) {
          raw->stopWaiting = false;
          raw->handlerCtx.reset();
          read_next = true;
        }
      }
      if (read_next) (void)raw->monitor->ReadNext();
    });
  } catch (const std::system_error& e) {
    session.handlerRunning = false;
    session.handlerCtx.reset();
    log_.Errorf(" - [origin:%s] - monitor handler failed, err:%v", session.id->origin, e.what());
  }
}

}  // namespace voq::pkg::ipc
