#pragma once
// The MQTT 3.1.1 client of the cloud connection, over libmosquitto and TLS.
//
// Threads. One network thread per client runs libmosquitto's loop (mosquitto_connect_async, then
// mosquitto_loop) and owns the libmosquitto handle; a fresh handle is made for every connect, so
// nothing of an earlier link survives into the next one. Incoming messages are handed, one at a
// time and in arrival order, to one dispatcher thread that runs the handlers, never to the network
// thread, so a slow handler delays later messages but not the link. The connect handler and the
// connection-lost handler each run on a thread of their own, so they may publish, subscribe and wait
// for the outcome; for a link that ends at once they may run at the same time and finish in either
// order, so a user that keeps a state from them must check IsConnected() when it acts. All threads
// belong to the client and are joined by its destructor.
//
// Links. A connect is started by Connect() and bounded by ConnectTimeout (dial, TLS handshake and
// CONNACK); it is never retried and a lost link is never re-established by the client. Disconnect()
// (and the destructor) also abandons a connect still in progress: the handle is dropped, so a late
// CONNACK never reaches the connect handler. The connection-lost handler runs only for links that end
// without being asked to: lost, silent past the ping time-out (see KeepAlive), or dropped by
// DropLink().
//
// TLS. Always on: the context comes from the TLS configuration (a default one, trusting the system
// pool, when none is given), is made for Host so that the broker's certificate must name it, and is
// handed to libmosquitto as is (MOSQ_OPT_SSL_CTX without libmosquitto's defaults), so the protocol
// versions of the configuration hold exactly.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connections/aws/mqtt/message.h"
#include "connections/aws/mqtt/token.h"
#include "internal/errors/error.h"
#include "internal/task/task_group.h"
#include "pkg/voq/cert/tls_config.h"

struct mosquitto;
struct mosquitto_message;

namespace voq::connections::aws::mqtt {

class Client;

using MessageHandler = std::function<void(Client&, const Message&)>;
using OnConnectHandler = std::function<void(Client&)>;
using ConnectionLostHandler = std::function<void(Client&, const Error&)>;

// The text of every operation tried without a link.
inline constexpr const char* kNotConnected = "Not Connected";
// Whether an operation failed for want of a link (its error is kNotConnected, maybe with the reason
// the link ended): the caller waits for the next link rather than treating it as a fault.
[[nodiscard]] bool IsNotConnected(const Error& error);
// Whether libmosquitto refused a publish for what it carries (a topic that MQTT does not allow, a
// payload too large for a packet): the same publish fails the same way on every link.
[[nodiscard]] bool IsRefusedPublish(const Error& error);
// The name of every client's network thread (as top -H and /proc show it).
inline constexpr const char* kNetworkThreadName = "mqtt-network";
// Why a link ended whose broker did not answer within the keep-alive and ping time-out.
inline constexpr const char* kPingRespNotReceived = "pingresp not received, disconnecting";
// Why a link ended whose broker left operations unacknowledged past AckTimeout.
inline constexpr const char* kAcksNotReceived = "the broker acknowledged nothing within the ack time-out, disconnecting";

struct ClientOptions {
  std::string Host;  // dialled, and the name the broker's certificate must carry
  int Port = 8883;
  std::string ClientID;  // empty: libmosquitto makes one up (clean sessions only)
  // libmosquitto sends a PINGREQ once the link has been quiet for KeepAlive, but has no ping
  // time-out of its own: left alone, it gives up on a silent broker only after a second KeepAlive
  // without a packet (about 120 s at 60 s). The client ends the link sooner: when nothing at all
  // has arrived from the broker for KeepAlive + PingTimeout (the kernel's time of the last data
  // received on the socket, so a busy network thread cannot hide an answer), the PINGRESP is
  // overdue and the link counts as lost (kPingRespNotReceived), as any other lost link. libmosquitto
  // keeps time in whole seconds, so the broker has about PingTimeout less a second to answer.
  // A PingTimeout of 0 leaves the detection to libmosquitto.
  std::chrono::seconds KeepAlive{60};
  std::chrono::milliseconds PingTimeout{std::chrono::seconds(10)};
  // Bounds the whole connect: dial, TLS handshake and CONNACK.
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(60)};
  // Outgoing data (a publish, a ping) that the broker's side has not acknowledged within this time
  // ends the link (TCP_USER_TIMEOUT); 0 leaves the system's retransmission limits.
  std::chrono::milliseconds WriteTimeout{std::chrono::seconds(10)};
  // Operations (publishes, subscriptions) that the broker has not acknowledged, while for this
  // long no acknowledgement came and the link carried nothing to the broker: the broker takes the
  // connection but answers nothing (frozen, or a link that stalls), so the link ends as a lost one
  // and what it held fails. Data still on its way to the broker (a large publish on a slow link)
  // is progress. 0 leaves it to the ping time-out.
  //
  // A hop that ends TCP on its own (a carrier's proxy) acknowledges every byte at once, and a
  // frozen broker's kernel does the same until its buffer fills: from this side the two look
  // alike, and only the broker's answer tells them apart. The broker answers an operation once it
  // has read it, and it reads in order, so the oldest operation waiting is answered once its own
  // bytes have crossed the slowest part of the way: the time-out is stretched by the time those
  // bytes take at SlowestLinkBytesPerSecond. (libmosquitto offers no way to ask the broker at once:
  // it sends a PINGREQ only on its keep-alive schedule, and any probe would queue behind the same
  // bytes.) A frozen broker still ends the link within AckTimeout plus that stretch, and never
  // later than the ping time-out, which counts from the last data the broker sent.
  std::chrono::milliseconds AckTimeout{0};
  // The slowest link the ack time-out allows for (bytes a second), see AckTimeout.
  std::size_t SlowestLinkBytesPerSecond = 2048;
  // QoS 1 publishes sent to the broker and not yet acknowledged, at most; later ones wait in the
  // client until one is. 0: libmosquitto's default (20).
  int MaxInflight = 0;
  bool CleanSession = true;
  std::optional<pkg::voq::cert::TLSConfig> TLS;
  OnConnectHandler OnConnect;
  ConnectionLostHandler OnConnectionLost;
  // Receives messages that no subscription's handler matches; they are dropped without one.
  MessageHandler DefaultHandler;
};

class Client {
 public:
  explicit Client(ClientOptions options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Abandons a pending connect or disconnects, then joins every thread of the client, handlers
  // included. Must not run on one of the client's own threads (a handler).
  ~Client();

  // Starts connecting. The token completes when the broker accepted the client (the connect handler
  // then runs) or the attempt failed. Fails at once while a link or another attempt exists.
  Token Connect();

  // Ends the link, or abandons a connect in progress, without running the connection-lost handler.
  // Waits up to quiesce for outstanding publishes and subscriptions first; returns once the network
  // thread has let go of the link. Operations still pending fail.
  void Disconnect(std::chrono::milliseconds quiesce = std::chrono::milliseconds(0));

  // Ends the current link as a lost one: operations still pending fail and the connection-lost
  // handler runs with reason, as when the broker goes away. For a broker that is still reachable
  // but no longer answers, this withdraws whatever libmosquitto still holds for it (the session is
  // clean, so nothing of it is sent again on the next link). Returns once the network thread has
  // let go of the link; does nothing while no link is up.
  void DropLink(const std::string& reason);
  // DropLink, but only while operation (a publish, subscribe or unsubscribe of this client) still
  // waits for the broker's answer on the current link: one that has completed, or whose link has
  // already ended (a newer link may be up by now), leaves the link alone. Either way the operation
  // is complete, or about to be, when this returns.
  void DropLinkFor(const Token& operation, const std::string& reason);

  [[nodiscard]] bool IsConnected() const;

  // Publishes; the token completes when the broker acknowledged it (QoS 1), or the message was
  // written (QoS 0). Without a link the token fails at once with "Not Connected"; a link that ends
  // first fails it too.
  Token Publish(const std::string& topic, int qos, bool retained, std::string_view payload);

  // Subscribes to a filter ("+" and "#" wildcards) and routes matching messages to handler; a new
  // handler for the same filter replaces the old one. The token completes with the SUBACK.
  Token Subscribe(const std::string& filter, int qos, MessageHandler handler);

  // Unsubscribes and removes the filter's handler.
  Token Unsubscribe(const std::string& filter);

  // The TLS version of the current or last link ("TLSv1.2"); empty before the first link.
  [[nodiscard]] std::string TLSVersion() const;

  [[nodiscard]] const ClientOptions& options() const { return options_; }

 private:
  enum class State { kDisconnected, kConnecting, kConnected };
  struct Attempt;
  struct Route {
    std::string filter;
    MessageHandler handler;
  };
  // An operation that waits for the broker's answer.
  struct Pending {
    Token token;
    std::uint64_t order = 0;  // when it was made, among the link's operations
    std::size_t bytes = 0;    // what it puts on the link
  };

  void NetworkLoop();
  // True when the broker has sent nothing for longer than KeepAlive + PingTimeout.
  bool PingOverdue(mosquitto* handle) const;
  // True when operations wait for the broker and neither an acknowledgement nor the link's own
  // progress came for AckTimeout, stretched by the oldest operation's bytes (see AckTimeout).
  bool AcksOverdue(mosquitto* handle) const;
  // Ends the current link as a lost one, for DropLink and DropLinkFor; called under mutex_ with
  // the link up. Returns the attempt to wait for.
  std::uint64_t RequestDrop(const std::string& reason);
  void AwaitAttempt(std::uint64_t target);
  void RunAttempt(const Token& token);
  mosquitto* OpenHandle(Attempt& attempt);
  void EndAttempt(Attempt& attempt, mosquitto* handle, const std::string& reason);
  // Why a link or connect ended, from what libmosquitto and OpenSSL reported. Called under mutex_.
  static std::string DescribeEnd(const Attempt& attempt, bool was_connected, bool descriptor_too_high);
  void Wake();
  Token Register(const char* operation, int rc, int mid, const std::string& what, std::size_t bytes);
  void CompleteOperation(int mid, std::optional<Error> error);
  void DispatchLoop();
  void Deliver(const Message& message);

  static void OnConnectCallback(mosquitto* handle, void* self, int rc);
  static void OnDisconnectCallback(mosquitto* handle, void* self, int rc);
  static void OnPublishCallback(mosquitto* handle, void* self, int mid);
  static void OnSubscribeCallback(mosquitto* handle, void* self, int mid, int count, const int* granted);
  static void OnUnsubscribeCallback(mosquitto* handle, void* self, int mid);
  static void OnMessageCallback(mosquitto* handle, void* self, const mosquitto_message* message);
  static void OnLogCallback(mosquitto* handle, void* self, int level, const char* text);

  const ClientOptions options_;

  // Guards the handle pointer: held by every call into libmosquitto from outside the network
  // thread, and by the network thread when it publishes or drops the handle. Never taken inside a
  // libmosquitto callback.
  mutable std::mutex handle_mutex_;
  mosquitto* handle_ = nullptr;

  // Guards the state below. Never held while calling into libmosquitto.
  mutable std::mutex mutex_;
  std::condition_variable state_cv_;
  State state_ = State::kDisconnected;
  bool stopping_ = false;
  std::optional<Token> requested_connect_;  // waiting for the network thread
  bool disconnect_requested_ = false;
  std::optional<std::string> drop_reason_;  // DropLink's, for the current link
  std::uint64_t attempts_started_ = 0;
  std::uint64_t attempts_finished_ = 0;
  Attempt* attempt_ = nullptr;  // the network thread's current attempt
  std::map<int, Pending> operations_;
  std::uint64_t operationsMade_ = 0;
  // The last acknowledgement of an operation, or when the first of those outstanding was made.
  std::chrono::steady_clock::time_point ackProgress_{};
  // Acknowledgements that arrived before their token was registered (the network thread may see
  // the broker's answer before the caller returns from libmosquitto).
  std::map<int, std::optional<Error>> early_results_;
  std::string tls_version_;

  mutable std::mutex routes_mutex_;
  std::vector<Route> routes_;

  std::mutex inbox_mutex_;
  std::condition_variable inbox_cv_;
  std::deque<Message> inbox_;
  bool inbox_closed_ = false;

  internal::task::TaskGroup handler_tasks_;
  std::thread network_thread_;
  std::thread dispatcher_thread_;
};

}  // namespace voq::connections::aws::mqtt
