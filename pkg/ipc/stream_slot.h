#pragma once
// A server stream shared beyond its handler. A gRPC server stream dies when its handler returns,
// and touching it afterwards is a crash, yet the connection table hands a connection's streams to
// other tasks (the reported relay, the monitor control, the store). The handler therefore puts its
// stream in a slot and closes the slot before it returns; after that every send and receive on the
// slot fails cleanly instead of reaching the dead stream.
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>

#include "internal/errors/error.h"
#include "pkg/ipc/call_context.h"
#include "pkg/ipc/limits.h"
#include "pkg/ipc/msg.h"
#include "pkg/ipc/stream_error.h"

namespace voq::pkg::ipc {

// W is what the server sends, R what it receives.
template <class W, class R>
class StreamSlot {
 public:
  using Stream = grpc::ServerReaderWriterInterface<W, R>;

  // call is the stream's call, from Server::Watch: Close cancels it to free a send or receive
  // that is still blocked, and a failed receive asks it whether the call was cancelled.
  StreamSlot(Stream* stream, const CallContext& call) : stream_(stream), call_(call.state()) {}
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;

  // Sends one message. One send runs at a time; a send may run beside a receive, as gRPC allows.
  // After Close, or when the call has ended, the message is dropped with an error. A message over
  // the IPC bound is refused before anything is sent: the peer would end the stream on it.
  Result<void> Send(const W& message) {
    if (auto fits = CheckMessageSize(message); !fits) return fits;
    std::lock_guard send_lock(send_mutex_);
    if (!Enter(sending_)) return std::unexpected(Error(ErrorText(CanceledStatus())));
    const bool sent = stream_->Write(message);
    Leave(sending_);
    if (!sent) return std::unexpected(Error(ErrorText(CanceledStatus())));
    return {};
  }

  // Receives the next message. On failure the status tells why: OK when the peer closed its
  // sending side (the end of the stream), CANCELLED when the call ended or the slot is closed.
  std::expected<R, grpc::Status> Recv() {
    std::lock_guard recv_lock(recv_mutex_);
    if (!Enter(receiving_)) return std::unexpected(CanceledStatus());
    R message;
    const bool received = stream_->Read(&message);
    // Judged before leaving: once the receive is over, Close may let the handler return, and the
    // call's server context goes with it.
    const bool cancelled = !received && (Closed() || (call_ && call_->Cancelled()));
    Leave(receiving_);
    if (received) return message;
    if (cancelled) return std::unexpected(CanceledStatus());
    return std::unexpected(grpc::Status::OK);
  }

  // Ends all use of the stream: later sends and receives fail at once. A send or receive in
  // progress is freed by cancelling the call, and Close waits for it, so the handler may return
  // as soon as Close does. Only the stream's own handler calls it, before it returns.
  void Close() {
    std::unique_lock lock(state_mutex_);
    closed_ = true;
    if ((sending_ || receiving_) && call_ && call_->call != nullptr) call_->call->TryCancel();
    idle_.wait(lock, [&] { return !sending_ && !receiving_; });
  }

  [[nodiscard]] bool Closed() const {
    std::lock_guard lock(state_mutex_);
    return closed_;
  }

 private:
  bool Enter(bool& busy) {
    std::lock_guard lock(state_mutex_);
    if (closed_) return false;
    busy = true;
    return true;
  }
  void Leave(bool& busy) {
    std::lock_guard lock(state_mutex_);
    busy = false;
    idle_.notify_all();
  }

  Stream* const stream_;
  // The call's server context in it is valid until Close: the handler closes the slot first.
  const std::shared_ptr<detail::WatchedCall> call_;
  std::mutex send_mutex_;
  std::mutex recv_mutex_;
  mutable std::mutex state_mutex_;
  std::condition_variable idle_;
  bool closed_ = false;
  bool sending_ = false;
  bool receiving_ = false;
};

// The worker's ends of a connection's three streams.
using MessageStreamSlot = StreamSlot<MessageData, MessageData>;
using DesiredStreamSlot = StreamSlot<ReportedReply, DesiredRequest>;
using MonitorStreamSlot = StreamSlot<MonitorRequest, MonitorResponse>;

}  // namespace voq::pkg::ipc
