#pragma once
// The client side of the IPC service, used in-process by each cloud connection ("connection") and
// by each message group ("plugin"). It opens the Desired, Message and Monitor streams, reads them
// into its channels and the monitor handler, serialises the caller's sends and reconnects when a
// send fails.
//
// Two locks, always taken in this order and never the other way round:
//   mux   the send lock: held by every sender, SendMonitor, DirectCmd and UpdateStatus for the whole
//         call, and kept by a failing sender through the reconnection it starts;
//   gmux  the connection lock: held by Connect, Disconnect and a reconnection.
// The deregistration sent while closing is a unary call and does not take mux.
//
// When one of the streams ends from the worker's side, the client reconnects as a whole and sends
// its connection state again: the worker registers a connection, and keeps its state, only while
// its streams live. The reconnection runs on a task of its own, started only when a stream ended;
// at most one runs at a time, and Disconnect (or destruction) interrupts and joins it.
//
// Every connect makes a session (channel, stub, context, the three streams and their tasks). A
// closed session stays readable until the next connect replaces it, and callers keep the session
// they use alive, so a stream object never dies under a running call. The Desired and Monitor
// streams are read by gRPC reactors, which hold no thread while they wait; the Message stream by a
// task. No thread is detached: the stream task and the monitor handler runs belong to their
// session, and its close cancels the calls, waits for the reactors' end and joins the tasks.
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "internal/queue/queue.h"
#include "internal/task/context.h"
#include "internal/task/task_group.h"
#include "internal/util/log.h"
#include "pkg/ipc/metadata.h"
#include "pkg/ipc/msg.h"

namespace voq::pkg::ipc {

// The caller's monitor handler: runs until its context ends. The client runs it between the
// worker's Start and Stop requests.
using MonitorFunc = std::function<void(const internal::task::ContextPtr&)>;

class Client {
 public:
  // Room in each of the two channels.
  static constexpr std::size_t kChannelSize = 50;
  // The bound on a command call.
  static constexpr std::chrono::seconds kDirectCmdTimeout{60};
  // The interval of a reconnection, whatever interval Connect was given.
  static constexpr std::chrono::seconds kReconnectInterval{3};

  // path is the worker's gRPC socket, or "tcp:" followed by a host and port. The client logs
  // through log (a new agent logger when none is given).
  explicit Client(std::string path);
  Client(std::string path, internal::util::Entry log);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Disconnects (and so deregisters a connection) when still connected.
  ~Client();

  // Must be called before Connect.
  void SetMonitorHandler(MonitorFunc handler);

  // Enables the client and connects, trying once per interval until the three streams are open.
  // The metadata must carry "type" and "connectionid". Fails only for missing metadata, or when
  // Disconnect (or destruction) interrupts the tries.
  Result<void> Connect(const Metadata& md, std::chrono::milliseconds interval);
  // Disables and closes the client; a "connection" client first deregisters at the worker. Also
  // interrupts a Connect or reconnection in progress. Always success.
  Result<void> Disconnect();

  // Gives up a "connection" client's registration at the worker while its streams stay open: the
  // worker acknowledges no more messages for it and ends what it sent with the notice
  // "deregister-connection" on the Message stream. Without the send lock, like the deregistration
  // of a close. False when the worker did not answer.
  bool Deregister();
  // The number of the session that the last Deregister gave up (0 before any), set before the
  // worker is asked. The client writes its session's number into the Created field of each such
  // notice that it reads, so that the notice of this deregistration is told apart from a stale one
  // of an earlier session.
  [[nodiscard]] std::uint64_t Deregistered() const { return deregistered_.load(); }

  // Closes the sending side of the Message stream and waits, at most bound, until the worker's end
  // of the stream has been read to its end and the call is over: what this client sent is then in
  // the hands of the stream's reader, no longer only in the transport. The stream ending so starts
  // no reconnection. False when the bound ended first, or there was no open stream.
  bool CloseSend(std::chrono::milliseconds bound);

  // Messages from the worker (the message task fills it); read with Pop(ctx).
  internal::queue::Queue<MessageData>& RecvMsg() { return msgDone_; }
  // Reported documents from the worker (the Desired stream's reading fills it; while it is full,
  // nothing more is read from the stream).
  internal::queue::Queue<ReportedReply>& RecvReported() { return desiredDone_; }
  // The current connect's context: it ends when the client closes or reconnects. Before the first
  // Connect it is already done.
  [[nodiscard]] internal::task::ContextPtr GetContext() const;

  // The senders retry after a reconnection until the send succeeds. They fail when the client is
  // closed (before Connect, after Disconnect, or closed while sending): the message is not sent.
  Result<void> SendMessageData(const MessageData& message);
  Result<void> SendMsg(std::int64_t message_id, std::int64_t created, const std::vector<MessageProperty>& properties,
                       const std::string& topic, const std::string& data);
  Result<void> SendDesired(const std::string& key, const std::string& data);
  // Sends the report once, without retry; the error of a dead or closed stream is returned. It
  // gives up waiting for the send lock when the client's context or the running monitor handler's
  // context ends, so a handler never holds up a closing or reconnecting client.
  Result<void> SendMonitor(const MonitorResponse& report);

  // Calls the worker's command, bounded by 60 s and by the client's context. No reply when the
  // call failed (the failure is logged).
  std::optional<CmdReply> DirectCmd(const std::string& name, const std::string& payload);

  // Reports the connection's state through the worker's HTTP API (the message text is not sent).
  // The state is remembered and sent again after every reconnection, because the worker registers
  // the re-opened connection as not connected.
  Result<void> UpdateStatus(std::int64_t state, const std::string& message);

  // The connection id and origin given to Connect (empty before it).
  [[nodiscard]] std::string ConnectionID() const;
  [[nodiscard]] std::string Origin() const;

 private:
  struct Identity;
  struct Session;
  class SendLock;

  // The part of Connect that runs under gmux.
  Result<void> connectLocked(std::chrono::milliseconds interval);
  // Closes the current session: deregistration, streams, context, tasks. Under gmux.
  void disconnectLocked();
  enum class Renewal { kClosed, kAlreadyRenewed, kRenewed };
  // Replaces the session stale by a new one (close, then connect again), unless another caller
  // already has. Takes gmux; a sender calls it holding mux.
  Renewal renew(const std::shared_ptr<Session>& stale);
  // Sends the remembered state again after a reconnection, while the worker registers the new
  // stream. Under mux.
  void resendState(const std::shared_ptr<Session>& session);
  // Called by a stream task whose stream ended while its session was open: the whole client
  // reconnects (the worker ties the connection's registration and state to all three streams).
  // Starts the reconnection task unless one is running; that one takes the session over.
  void streamEnded(Session& session, const char* stream_name);
  // The reconnection task: one reconnection per ended session, not more often than once per
  // reconnect interval; it ends when no session waits for one.
  void reconnectTask();

  // One send of a sender on the session's streams; false when the stream is dead.
  using SendOnce = std::function<bool(Session&)>;
  Result<void> sendWithRetry(const char* stream_name, const SendOnce& send);

  std::optional<CmdReply> callDirectCmd(const Session& session, const std::string& name, const std::string& payload,
                                        const internal::task::ContextPtr& bound);
  Result<void> putState(std::int64_t state, const internal::task::ContextPtr& bound);

  void messageTask(Session& session);
  // The Desired stream's reading: each reply into the reported channel, the next read once it is in.
  void startReported(Session& session);
  void reported(Session& session, ReportedReply reply);
  // The Monitor stream's reading: Start and Stop requests run the handler, one run at a time.
  void startMonitor(Session& session);
  // Acts on one request; false when the next read waits for the running handler's end.
  bool monitorRequest(Session& session, const MonitorFunc& handler, MonitorRequest::RequestType command);
  void startHandlerLocked(Session& session, const MonitorFunc& handler);

  [[nodiscard]] std::shared_ptr<Session> current() const;
  [[nodiscard]] std::shared_ptr<const Identity> identity() const;
  [[nodiscard]] internal::task::ContextPtr life() const;
  [[nodiscard]] std::string prefix() const;

  const std::string path_;
  const internal::util::Entry log_;
  internal::queue::Queue<MessageData> msgDone_{kChannelSize};
  internal::queue::Queue<ReportedReply> desiredDone_{kChannelSize};

  // The send lock and the connection lock.
  std::unique_ptr<SendLock> mux_;
  std::mutex gmux_;

  // Guards the fields below; held only for loads and stores.
  mutable std::mutex info_mutex_;
  std::shared_ptr<const Identity> identity_;
  std::shared_ptr<Session> session_;
  MonitorFunc monitorFunc_;
  // Ended by Disconnect and destruction: interrupts connect tries and waits for the send lock.
  internal::task::ContextPtr life_;
  std::optional<std::int64_t> lastState_;
  // Enabled: set by Connect, cleared by Disconnect; read and written under gmux.
  bool state_ = false;
  // The last close could not deregister the connection at the worker; under gmux.
  bool deregisterPending_ = false;

  // Numbers the sessions, from 1; and the session of the last Deregister.
  std::atomic<std::uint64_t> sessions_{0};
  std::atomic<std::uint64_t> deregistered_{0};

  // The session whose stream ended, for the reconnection task, and whether that task runs.
  std::mutex reconnect_mutex_;
  std::weak_ptr<Session> ended_;
  bool reconnecting_ = false;
  // When the last reconnection began; used by the reconnection task alone (one at a time).
  std::chrono::steady_clock::time_point lastReconnect_{};
  // Last: the reconnection task, joined by Disconnect before the members it uses go.
  internal::task::TaskGroup reconnection_;
};

}  // namespace voq::pkg::ipc
