#include "connections/aws/mqtt/client.h"

#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <exception>

#include "internal/base/text.h"
#include "internal/plainlog/plainlog.h"
#include "pkg/voq/cert/new_tls_config.h"

namespace voq::connections::aws::mqtt {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a disconnect we asked for may take to get the DISCONNECT packet out before the link is
// dropped anyway.
constexpr milliseconds kDisconnectGrace{1000};
// The network thread wakes at least this often; libmosquitto's own wake-up (a publish, a
// disconnect) usually comes first.
constexpr milliseconds kLoopWait{1000};

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    mosquitto_lib_init();
    // OpenSSL writes to the socket with write(2): a broker that has closed the link must not end the
    // process with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
  });
}

// Keeps the first reason a certificate check failed, for the connect error.
int RecordVerifyFailure(int ok, X509_STORE_CTX* store) {
  if (ok == 1) return ok;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl != nullptr) {
    auto* sink = static_cast<std::string*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (sink != nullptr && sink->empty()) *sink = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
  }
  return ok;
}

// An error of the socket that says why a dial or a handshake ended (the broken pipe of every later
// write to a dead socket says nothing).
bool IsDialError(int error_number) {
  switch (error_number) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
      return true;
    default:
      return false;
  }
}

// libmosquitto's TLS connect takes a failed socket call during the handshake for "not yet": after a
// dial that the broker's host refused (the broker has gone) the handle stays connecting until the
// connect's bound, and as the dead socket is always ready, every mosquitto_loop comes straight back
// and the network thread spins. The kernel knows the socket is closed for good.
bool SocketClosed(int socket) {
  tcp_info info{};
  socklen_t length = sizeof info;
  return getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_CLOSE;
}

void NameThread(std::thread& thread, const char* name) {
  // For top -H and the profiler; a name the system refuses changes nothing else.
  (void)pthread_setname_np(thread.native_handle(), name);
}

template <class Fn>
void RunHandler(const char* what, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& error) {
    internal::plainlog::Print(std::string("mqtt: ") + what + " failed: " + error.what());
  } catch (...) {
    internal::plainlog::Print(std::string("mqtt: ") + what + " failed");
  }
}

}  // namespace

// What the network thread knows about one connect and the link it makes. Lives on the network
// thread's stack for the length of the link.
struct Client::Attempt {
  explicit Attempt(Token connect_token) : token(std::move(connect_token)) {}
  Token token;
  pkg::voq::cert::SslCtxRef ctx;
  std::string verify_error;            // network thread
  std::optional<std::string> refused;  // the broker's CONNACK refusal; network thread
  bool link_ended = false;             // set by the disconnect callback; network thread
  int end_rc = MOSQ_ERR_SUCCESS;
  int end_errno = 0;
  int dial_errno = 0;     // the first socket error seen while connecting; network thread
  std::string log_error;  // guarded by the client's mutex_ (logged from any thread)
};

Client::Client(ClientOptions options) : options_(std::move(options)) {
  InitLibrary();
  network_thread_ = std::thread([this] { NetworkLoop(); });
  NameThread(network_thread_, kNetworkThreadName);
  dispatcher_thread_ = std::thread([this] { DispatchLoop(); });
  NameThread(dispatcher_thread_, "mqtt-dispatch");
}

Client::~Client() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (requested_connect_) {
      requested_connect_->Complete(Error("connect abandoned: client stopped"));
      requested_connect_.reset();
    }
  }
  state_cv_.notify_all();
  Wake();
  network_thread_.join();
  {
    std::lock_guard lock(inbox_mutex_);
    inbox_closed_ = true;
  }
  inbox_cv_.notify_all();
  dispatcher_thread_.join();
  handler_tasks_.join();
}

Token Client::Connect() {
  std::lock_guard lock(mutex_);
  if (stopping_) return Token::Completed(Error("client stopped"));
  if (state_ != State::kDisconnected || requested_connect_) {
    return Token::Completed(Error("already connected or connecting"));
  }
  Token token("connect");
  requested_connect_ = token;
  state_cv_.notify_all();
  return token;
}

void Client::Disconnect(milliseconds quiesce) {
  if (quiesce.count() > 0) {
    std::unique_lock lock(mutex_);
    state_cv_.wait_for(lock, quiesce, [&] { return operations_.empty() || state_ != State::kConnected; });
  }
  std::uint64_t target = 0;
  {
    std::lock_guard lock(mutex_);
    if (requested_connect_) {
      requested_connect_->Complete(Error("connect abandoned"));
      requested_connect_.reset();
    }
    if (state_ == State::kDisconnected) return;
    disconnect_requested_ = true;
    target = attempts_started_;
  }
  Wake();
  std::unique_lock lock(mutex_);
  state_cv_.wait(lock, [&] { return attempts_finished_ >= target; });
}

void Client::DropLink(const std::string& reason) {
  std::uint64_t target = 0;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::kConnected) return;
    target = RequestDrop(reason);
  }
  AwaitAttempt(target);
}

void Client::DropLinkFor(const Token& operation, const std::string& reason) {
  std::uint64_t target = 0;
  {
    std::lock_guard lock(mutex_);
    // Only the current link's operations are listed: its teardown takes them all out.
    const bool waiting = std::any_of(operations_.begin(), operations_.end(),
                                     [&](const auto& entry) { return entry.second.token.state_ == operation.state_; });
    if (state_ != State::kConnected || !waiting) return;
    target = RequestDrop(reason);
  }
  AwaitAttempt(target);
}

std::uint64_t Client::RequestDrop(const std::string& reason) {
  if (!drop_reason_) drop_reason_ = reason;
  return attempts_started_;
}

void Client::AwaitAttempt(std::uint64_t target) {
  Wake();
  std::unique_lock lock(mutex_);
  state_cv_.wait(lock, [&] { return attempts_finished_ >= target; });
}

bool Client::PingOverdue(mosquitto* handle) const {
  if (options_.KeepAlive.count() <= 0 || options_.PingTimeout.count() <= 0) return false;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(mosquitto_socket(handle), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  return milliseconds(info.tcpi_last_data_recv) >= options_.KeepAlive + options_.PingTimeout;
}

bool Client::AcksOverdue(mosquitto* handle) const {
  if (options_.AckTimeout.count() <= 0) return false;
  {
    std::lock_guard lock(mutex_);
    if (operations_.empty()) return false;
    // Since the last answer the broker has read at least every operation answered, so what stands
    // between it and its next answer is the oldest operation still waiting.
    const auto oldest = std::min_element(operations_.begin(), operations_.end(),
                                         [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
    const std::size_t rate = std::max<std::size_t>(options_.SlowestLinkBytesPerSecond, 1);
    const milliseconds crossing(oldest->second.bytes * 1000 / rate);
    if (Clock::now() - ackProgress_ < options_.AckTimeout + crossing) return false;
  }
  // Data of ours that the broker's host has not acknowledged yet, with its acknowledgements still
  // coming: the link is busy carrying it, not stalled.
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(mosquitto_socket(handle), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return true;
  return info.tcpi_unacked == 0 || milliseconds(info.tcpi_last_ack_recv) >= options_.AckTimeout;
}

bool Client::IsConnected() const {
  std::lock_guard lock(mutex_);
  return state_ == State::kConnected;
}

std::string Client::TLSVersion() const {
  std::lock_guard lock(mutex_);
  return tls_version_;
}

void Client::Wake() {
  // mosquitto_disconnect queues a DISCONNECT and pokes libmosquitto's wake-up pipe, so the network
  // thread leaves mosquitto_loop at once and sees the request.
  std::lock_guard handle_lock(handle_mutex_);
  if (handle_ != nullptr) mosquitto_disconnect(handle_);
}

bool IsRefusedPublish(const Error& error) {
  switch (error.code()) {
    case MOSQ_ERR_INVAL:
    case MOSQ_ERR_MALFORMED_UTF8:
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_OVERSIZE_PACKET:
      return true;
    default:
      return false;
  }
}

bool IsNotConnected(const Error& error) {
  return error.code() == MOSQ_ERR_NO_CONN;
}

Token Client::Publish(const std::string& topic, int qos, bool retained, std::string_view payload) {
  if (payload.size() > static_cast<std::size_t>(INT_MAX)) {
    return Token::Completed(Error("publish message to topic " + topic + ": payload too large", MOSQ_ERR_PAYLOAD_SIZE));
  }
  std::lock_guard handle_lock(handle_mutex_);
  if (!IsConnected() || handle_ == nullptr) return Token::Completed(Error(kNotConnected, MOSQ_ERR_NO_CONN));
  int mid = 0;
  int rc =
      mosquitto_publish(handle_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retained);
  // The packet: its fixed head (at most 5 bytes), the topic with its length, the packet id.
  return Register("publish", rc, mid, "publish to topic " + topic, 5 + 2 + topic.size() + 2 + payload.size());
}

Token Client::Subscribe(const std::string& filter, int qos, MessageHandler handler) {
  if (mosquitto_sub_topic_check(filter.c_str()) != MOSQ_ERR_SUCCESS) {
    return Token::Completed(Error("subscribe topic " + filter + ": invalid topic filter"));
  }
  std::lock_guard handle_lock(handle_mutex_);
  if (!IsConnected() || handle_ == nullptr) return Token::Completed(Error(kNotConnected, MOSQ_ERR_NO_CONN));

  // The route goes in before the SUBSCRIBE goes out: a retained message may follow the SUBACK at once.
  std::optional<MessageHandler> replaced;
  {
    std::lock_guard lock(routes_mutex_);
    auto it = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.filter == filter; });
    if (it != routes_.end()) {
      replaced = std::exchange(it->handler, std::move(handler));
    } else {
      routes_.push_back(Route{filter, std::move(handler)});
    }
  }
  int mid = 0;
  int rc = mosquitto_subscribe(handle_, &mid, filter.c_str(), qos);
  if (rc != MOSQ_ERR_SUCCESS) {
    std::lock_guard lock(routes_mutex_);
    auto it = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.filter == filter; });
    if (it != routes_.end()) {
      if (replaced) {
        it->handler = std::move(*replaced);
      } else {
        routes_.erase(it);
      }
    }
  }
  return Register("subscribe", rc, mid, "subscribe topic " + filter, 5 + 2 + 2 + filter.size() + 1);
}

Token Client::Unsubscribe(const std::string& filter) {
  {
    std::lock_guard lock(routes_mutex_);
    std::erase_if(routes_, [&](const Route& r) { return r.filter == filter; });
  }
  std::lock_guard handle_lock(handle_mutex_);
  if (!IsConnected() || handle_ == nullptr) return Token::Completed(Error(kNotConnected, MOSQ_ERR_NO_CONN));
  int mid = 0;
  int rc = mosquitto_unsubscribe(handle_, &mid, filter.c_str());
  return Register("unsubscribe", rc, mid, "unsubscribe topic " + filter, 5 + 2 + 2 + filter.size());
}

Token Client::Register(const char* operation, int rc, int mid, const std::string& what, std::size_t bytes) {
  if (rc == MOSQ_ERR_NO_CONN) return Token::Completed(Error(kNotConnected, MOSQ_ERR_NO_CONN), mid);
  if (rc != MOSQ_ERR_SUCCESS) return Token::Completed(Error(what + ": " + mosquitto_strerror(rc), rc), mid);
  Token token(operation);
  token.SetMessageID(mid);
  std::optional<Error> early;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::kConnected) {
      // The link ended while the request was being queued; its teardown has already failed the
      // operations it knew of.
      early = Error(kNotConnected, MOSQ_ERR_NO_CONN);
    } else if (auto it = early_results_.find(mid); it != early_results_.end()) {
      early = it->second;
      early_results_.erase(it);
      if (!early) {
        token.Complete(std::nullopt);
        return token;
      }
    } else {
      if (operations_.empty()) ackProgress_ = Clock::now();
      operations_.insert_or_assign(mid, Pending{token, ++operationsMade_, bytes});
      return token;
    }
  }
  token.Complete(std::move(early));
  return token;
}

void Client::CompleteOperation(int mid, std::optional<Error> error) {
  std::optional<Token> token;
  {
    std::lock_guard lock(mutex_);
    if (auto it = operations_.find(mid); it != operations_.end()) {
      token = std::move(it->second.token);
      operations_.erase(it);
      ackProgress_ = Clock::now();
    } else {
      early_results_.insert_or_assign(mid, error);
    }
  }
  if (token) {
    token->Complete(std::move(error));
    state_cv_.notify_all();  // a quiescing Disconnect waits for the operations to drain
  }
}

void Client::NetworkLoop() {
  std::unique_lock lock(mutex_);
  while (true) {
    state_cv_.wait(lock, [&] { return stopping_ || requested_connect_.has_value(); });
    if (stopping_) return;
    Token token = std::move(*requested_connect_);
    requested_connect_.reset();
    state_ = State::kConnecting;
    disconnect_requested_ = false;
    drop_reason_.reset();
    ++attempts_started_;
    lock.unlock();
    RunAttempt(token);
    lock.lock();
  }
}

mosquitto* Client::OpenHandle(Attempt& attempt) {
  Result<pkg::voq::cert::SslCtxRef> ctx = Fail("no TLS configuration");
  if (options_.TLS) {
    ctx = options_.TLS->NewContext(options_.Host);
  } else if (auto fallback = pkg::voq::cert::NewTLSConfig("", "", "")) {
    ctx = fallback->NewContext(options_.Host);
  } else {
    ctx = std::unexpected(fallback.error());
  }
  if (!ctx) {
    attempt.log_error = ctx.error().message();
    return nullptr;
  }
  attempt.ctx = std::move(*ctx);
  SSL_CTX_set_verify(attempt.ctx.get(), SSL_VERIFY_PEER, &RecordVerifyFailure);
  SSL_CTX_set_app_data(attempt.ctx.get(), &attempt.verify_error);

  mosquitto* handle =
      mosquitto_new(options_.ClientID.empty() ? nullptr : options_.ClientID.c_str(), options_.CleanSession, this);
  if (handle == nullptr) {
    attempt.log_error = "cannot make an MQTT client: " + internal::base::ErrnoText(errno);
    return nullptr;
  }
  // Every socket operation stays on the network thread: an SSL object must not be read and written
  // from two threads at once.
  mosquitto_threaded_set(handle, true);
  mosquitto_int_option(handle, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // Without it a QoS 1 publish that waits for its PUBACK stalls on Nagle's algorithm and delayed
  // acknowledgements (tens of messages a second instead of thousands).
  mosquitto_int_option(handle, MOSQ_OPT_TCP_NODELAY, 1);
  if (options_.MaxInflight > 0) mosquitto_int_option(handle, MOSQ_OPT_SEND_MAXIMUM, options_.MaxInflight);
  // A libmosquitto without TLS would refuse these; the link must never go out in the clear.
  if (mosquitto_int_option(handle, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0) != MOSQ_ERR_SUCCESS ||
      mosquitto_void_option(handle, MOSQ_OPT_SSL_CTX, attempt.ctx.get()) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(handle);
    attempt.log_error = "tls: libmosquitto cannot use the TLS configuration";
    return nullptr;
  }
  mosquitto_connect_callback_set(handle, &OnConnectCallback);
  mosquitto_disconnect_callback_set(handle, &OnDisconnectCallback);
  mosquitto_publish_callback_set(handle, &OnPublishCallback);
  mosquitto_subscribe_callback_set(handle, &OnSubscribeCallback);
  mosquitto_unsubscribe_callback_set(handle, &OnUnsubscribeCallback);
  mosquitto_message_callback_set(handle, &OnMessageCallback);
  mosquitto_log_callback_set(handle, &OnLogCallback);
  {
    std::lock_guard lock(mutex_);
    attempt_ = &attempt;
  }

  errno = 0;
  int rc = mosquitto_connect_async(handle, options_.Host.c_str(), options_.Port,
                                   static_cast<int>(options_.KeepAlive.count()));
  // On loopback a refused dial is already over in here, and its error is only in errno.
  if (IsDialError(errno)) attempt.dial_errno = errno;
  if (rc != MOSQ_ERR_SUCCESS) {
    // On loopback the whole TLS handshake may already have run (and failed) in here.
    attempt.end_rc = rc;
    attempt.end_errno = errno;
    mosquitto_destroy(handle);
    std::lock_guard lock(mutex_);
    attempt.log_error = DescribeEnd(attempt, false, false);
    return nullptr;
  }
  if (options_.WriteTimeout.count() > 0) {
    unsigned int bound = static_cast<unsigned int>(options_.WriteTimeout.count());
    setsockopt(mosquitto_socket(handle), IPPROTO_TCP, TCP_USER_TIMEOUT, &bound, sizeof bound);
  }
  return handle;
}

std::string Client::DescribeEnd(const Attempt& attempt, bool was_connected, bool descriptor_too_high) {
  if (attempt.refused) return *attempt.refused;
  if (!attempt.verify_error.empty()) return "tls: failed to verify certificate: " + attempt.verify_error;
  if (attempt.end_rc == MOSQ_ERR_INVAL && descriptor_too_high) return "socket descriptor above the select() limit";
  // libmosquitto's own keep-alive check, reached only without a ping time-out; its text for it is
  // "Unknown error.".
  if (attempt.end_rc == MOSQ_ERR_KEEPALIVE) return "keep-alive timeout";
  std::string reason = attempt.end_rc == MOSQ_ERR_ERRNO && attempt.end_errno != 0
                           ? internal::base::ErrnoText(attempt.end_errno)
                           : mosquitto_strerror(attempt.end_rc);
  if (!was_connected && !attempt.log_error.empty()) reason += " (" + attempt.log_error + ")";
  return reason;
}

void Client::RunAttempt(const Token& token) {
  Attempt attempt(token);
  mosquitto* handle = OpenHandle(attempt);
  if (handle == nullptr) {
    std::string reason;
    {
      std::lock_guard lock(mutex_);
      reason = attempt.log_error;
    }
    EndAttempt(attempt, nullptr, reason);
    return;
  }
  {
    std::lock_guard handle_lock(handle_mutex_);
    handle_ = handle;
  }

  const auto connect_deadline = Clock::now() + options_.ConnectTimeout;
  std::optional<Clock::time_point> disconnect_deadline;
  std::string reason;
  while (true) {
    bool connected = false;
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || disconnect_requested_) {
        if (state_ != State::kConnected) {
          reason = "connect abandoned";
          break;
        }
        if (!disconnect_deadline) disconnect_deadline = Clock::now() + kDisconnectGrace;
      } else if (drop_reason_) {
        reason = *drop_reason_;
        break;
      }
      connected = state_ == State::kConnected;
    }
    if (connected && PingOverdue(handle)) {
      reason = kPingRespNotReceived;
      break;
    }
    if (connected && AcksOverdue(handle)) {
      reason = kAcksNotReceived;
      break;
    }
    const auto now = Clock::now();
    if (!connected && now >= connect_deadline) {
      reason = "connect timeout";
      break;
    }
    if (disconnect_deadline && now >= *disconnect_deadline) break;

    auto wait = kLoopWait;
    if (!connected) wait = std::min(wait, std::chrono::ceil<milliseconds>(connect_deadline - now));
    if (disconnect_deadline) wait = std::min(wait, std::chrono::ceil<milliseconds>(*disconnect_deadline - now));
    errno = 0;
    int rc = mosquitto_loop(handle, static_cast<int>(std::max<milliseconds::rep>(wait.count(), 1)), 1);
    const int loop_errno = errno;
    bool dial_over = false;
    if (!attempt.link_ended && rc == MOSQ_ERR_SUCCESS) {
      if (connected) continue;
      if (attempt.dial_errno == 0 && IsDialError(loop_errno)) attempt.dial_errno = loop_errno;
      if (!SocketClosed(mosquitto_socket(handle))) continue;
      dial_over = true;
    }

    // The link is over: libmosquitto either reported it through the disconnect callback or only
    // through the loop's result (a failed TLS handshake, for one), or the socket has closed under a
    // connect that libmosquitto still waits for.
    if (dial_over) {
      int pending = 0;
      socklen_t length = sizeof pending;
      if (attempt.dial_errno == 0 &&
          getsockopt(mosquitto_socket(handle), SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending != 0) {
        attempt.dial_errno = pending;
      }
      attempt.end_rc = attempt.dial_errno != 0 ? MOSQ_ERR_ERRNO : MOSQ_ERR_CONN_LOST;
      attempt.end_errno = attempt.dial_errno;
    } else if (!attempt.link_ended) {
      attempt.end_rc = rc;
      attempt.end_errno = loop_errno;
    }
    const bool descriptor_too_high = mosquitto_socket(handle) >= FD_SETSIZE;
    std::lock_guard lock(mutex_);
    // DropLink's wake-up may itself end the link in libmosquitto: the reason is still DropLink's.
    reason = drop_reason_ ? *drop_reason_ : DescribeEnd(attempt, state_ == State::kConnected, descriptor_too_high);
    break;
  }
  EndAttempt(attempt, handle, reason);
}

void Client::EndAttempt(Attempt& attempt, mosquitto* handle, const std::string& reason) {
  bool was_connected = false;
  bool requested = false;
  std::map<int, Pending> operations;
  {
    std::lock_guard lock(mutex_);
    was_connected = state_ == State::kConnected;
    requested = stopping_ || disconnect_requested_;
    state_ = State::kDisconnected;
    attempt_ = nullptr;
    operations.swap(operations_);
    early_results_.clear();
  }
  if (handle != nullptr) {
    {
      std::lock_guard handle_lock(handle_mutex_);
      handle_ = nullptr;
    }
    // No other thread can reach the handle any more; libmosquitto closes the socket.
    mosquitto_destroy(handle);
  }

  const std::string why = reason.empty() ? std::string("connection closed") : reason;
  attempt.token.Complete(Error(requested && !was_connected ? std::string("connect abandoned") : why));
  const Error failed(requested ? std::string(kNotConnected) : std::string(kNotConnected) + ": " + why,
                     MOSQ_ERR_NO_CONN);
  for (auto& [mid, pending] : operations) pending.token.Complete(failed);

  if (was_connected && !requested && options_.OnConnectionLost) {
    handler_tasks_.spawn([this, lost = Error(why)] {
      RunHandler("connection-lost handler", [&] { options_.OnConnectionLost(*this, lost); });
    });
  }
  {
    std::lock_guard lock(mutex_);
    ++attempts_finished_;
    disconnect_requested_ = false;
    drop_reason_.reset();
  }
  state_cv_.notify_all();
}

void Client::DispatchLoop() {
  while (true) {
    Message message;
    {
      std::unique_lock lock(inbox_mutex_);
      inbox_cv_.wait(lock, [&] { return inbox_closed_ || !inbox_.empty(); });
      if (inbox_closed_) return;
      message = std::move(inbox_.front());
      inbox_.pop_front();
    }
    Deliver(message);
  }
}

void Client::Deliver(const Message& message) {
  std::vector<MessageHandler> handlers;
  {
    std::lock_guard lock(routes_mutex_);
    for (const auto& route : routes_) {
      bool matches = false;
      if (mosquitto_topic_matches_sub(route.filter.c_str(), message.Topic.c_str(), &matches) == MOSQ_ERR_SUCCESS &&
          matches && route.handler) {
        handlers.push_back(route.handler);
      }
    }
  }
  if (handlers.empty() && options_.DefaultHandler) handlers.push_back(options_.DefaultHandler);
  for (const auto& handler : handlers) {
    RunHandler("message handler", [&] { handler(*this, message); });
  }
}

void Client::OnConnectCallback(mosquitto* handle, void* self, int rc) {
  auto* client = static_cast<Client*>(self);
  Attempt* attempt = client->attempt_;  // written by this same thread only
  if (attempt == nullptr) return;
  if (rc != 0) {
    // libmosquitto ends the link right after this; the loop reports the refusal.
    attempt->refused = mosquitto_connack_string(rc);
    return;
  }
  auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(handle));
  if (ssl == nullptr) {
    attempt->refused = "tls: the link is not encrypted";
    attempt->link_ended = true;
    return;
  }
  const std::string version = SSL_get_version(ssl);
  {
    std::lock_guard lock(client->mutex_);
    // A connect we were asked to drop stays dropped, even when its CONNACK made it in.
    if (client->stopping_ || client->disconnect_requested_) return;
    client->state_ = State::kConnected;
    client->tls_version_ = version;
  }
  attempt->token.Complete(std::nullopt);
  if (client->options_.OnConnect) {
    client->handler_tasks_.spawn(
        [client] { RunHandler("connect handler", [&] { client->options_.OnConnect(*client); }); });
  }
}

void Client::OnDisconnectCallback(mosquitto* /*handle*/, void* self, int rc) {
  const int error_number = errno;
  auto* client = static_cast<Client*>(self);
  Attempt* attempt = client->attempt_;
  if (attempt == nullptr) return;
  attempt->link_ended = true;
  attempt->end_rc = rc;
  attempt->end_errno = error_number;
}

void Client::OnPublishCallback(mosquitto* /*handle*/, void* self, int mid) {
  static_cast<Client*>(self)->CompleteOperation(mid, std::nullopt);
}

void Client::OnSubscribeCallback(mosquitto* /*handle*/, void* self, int mid, int count, const int* granted) {
  std::optional<Error> error;
  if (count < 1 || granted == nullptr || granted[0] < 0 || granted[0] > 2) {
    error = Error("subscription refused by the broker");
  }
  static_cast<Client*>(self)->CompleteOperation(mid, std::move(error));
}

void Client::OnUnsubscribeCallback(mosquitto* /*handle*/, void* self, int mid) {
  static_cast<Client*>(self)->CompleteOperation(mid, std::nullopt);
}

void Client::OnMessageCallback(mosquitto* /*handle*/, void* self, const mosquitto_message* message) {
  auto* client = static_cast<Client*>(self);
  Message copy;
  copy.Topic = message->topic != nullptr ? message->topic : "";
  if (message->payload != nullptr && message->payloadlen > 0) {
    copy.Payload.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
  }
  copy.QoS = message->qos;
  copy.Retained = message->retain;
  copy.MessageID = message->mid;
  {
    std::lock_guard lock(client->inbox_mutex_);
    if (client->inbox_closed_) return;
    client->inbox_.push_back(std::move(copy));
  }
  client->inbox_cv_.notify_one();
}

void Client::OnLogCallback(mosquitto* /*handle*/, void* self, int level, const char* text) {
  if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) return;
  auto* client = static_cast<Client*>(self);
  std::lock_guard lock(client->mutex_);
  if (client->attempt_ != nullptr) client->attempt_->log_error = text;
}

}  // namespace voq::connections::aws::mqtt
