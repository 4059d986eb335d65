#pragma once
// A server stream shared beyond its handler. A gRPC server stream dies with its call, and touching
// it afterwards is a crash, yet the connection table hands a connection's streams to other tasks
// (the reported relay, the monitor control, the store). The stream's owner therefore puts it in a
// slot and closes the slot before the call ends; after that every send and receive on the slot
// fails cleanly instead of reaching the dead stream.
//
// A slot holds either a synchronous handler's stream (the handler closes the slot before it
// returns) or the core of a stream served by a reactor (StreamCore), which holds no thread while
// the stream is open.
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/errors/error.h"
#include "pkg/ipc/call_context.h"
#include "pkg/ipc/limits.h"
#include "pkg/ipc/msg.h"
#include "pkg/ipc/stream_core.h"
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
  // A stream served by a reactor, through its core.
  explicit StreamSlot(std::shared_ptr<StreamCore<W, R>> core) : stream_(nullptr), core_(std::move(core)) {}

  // Ends once a receive has met the end of the stream: the peer closed its sending side, and
  // everything it sent has been read.
  [[nodiscard]] const internal::task::ContextPtr& ReadEnd() const { return readEnd_; }
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;

  // Sends one message and waits until it went out. Sends leave in the order they were made; a send
  // may run beside a receive, as gRPC allows. After Close, or when the call has ended, the message
  // is dropped with an error. A message over the IPC bound is refused before anything is sent: the
  // peer would end the stream on it. Never call it on one of gRPC's callback threads.
  Result<void> Send(const W& message) {
    if (auto fits = CheckMessageSize(message); !fits) return fits;
    if (core_) {
      std::mutex mutex;
      std::condition_variable written;
      std::optional<bool> ok;
      core_->Write(message, [&](bool sent) {
        std::lock_guard lock(mutex);
        ok = sent;
        written.notify_all();
      });
      std::unique_lock lock(mutex);
      written.wait(lock, [&] { return ok.has_value(); });
      if (!*ok) return std::unexpected(Error(ErrorText(CanceledStatus())));
      return {};
    }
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
    if (core_) return RecvFromCore();
    if (!Enter(receiving_)) return std::unexpected(CanceledStatus());
    R message;
    const bool received = stream_->Read(&message);
    // Judged before leaving: once the receive is over, Close may let the handler return, and the
    // call's server context goes with it.
    const bool cancelled = !received && (Closed() || (call_ && call_->Cancelled()));
    Leave(receiving_);
    if (received) return message;
    if (cancelled) return std::unexpected(CanceledStatus());
    readEnd_->cancel();
    return std::unexpected(grpc::Status::OK);
  }

  // Ends all use of the stream: later sends and receives fail at once. On a synchronous handler's
  // stream a send or receive in progress is freed by cancelling the call, and Close waits for it,
  // so the handler may return as soon as Close does; only that handler calls it, before it returns.
  // On a reactor's stream the sends still queued fail, and operations in flight complete.
  void Close() {
    if (core_) {
      core_->Close();
      return;
    }
    std::unique_lock lock(state_mutex_);
    closed_ = true;
    if ((sending_ || receiving_) && call_ && call_->call != nullptr) call_->call->TryCancel();
    idle_.wait(lock, [&] { return !sending_ && !receiving_; });
  }

  [[nodiscard]] bool Closed() const {
    if (core_) return core_->Closed();
    std::lock_guard lock(state_mutex_);
    return closed_;
  }

 private:
  std::expected<R, grpc::Status> RecvFromCore() {
    std::mutex mutex;
    std::condition_variable arrived;
    bool done = false;
    std::optional<R> message;
    const bool started = core_->Read([&](std::optional<R> read) {
      std::lock_guard lock(mutex);
      message = std::move(read);
      done = true;
      arrived.notify_all();
    });
    if (!started) return std::unexpected(CanceledStatus());
    std::unique_lock lock(mutex);
    arrived.wait(lock, [&] { return done; });
    if (message) return std::move(*message);
    if (core_->Closed() || core_->Cancelled()) return std::unexpected(CanceledStatus());
    readEnd_->cancel();
    return std::unexpected(grpc::Status::OK);
  }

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
  // Set for a reactor's stream; the synchronous members are then unused.
  const std::shared_ptr<StreamCore<W, R>> core_;
  std::mutex send_mutex_;
  std::mutex recv_mutex_;
  mutable std::mutex state_mutex_;
  std::condition_variable idle_;
  const internal::task::ContextPtr readEnd_ =
      internal::task::Context::WithCancel(internal::task::Context::Background());
  bool closed_ = false;
  bool sending_ = false;
  bool receiving_ = false;
};

// The worker's ends of a connection's three streams.
using MessageStreamSlot = StreamSlot<MessageData, MessageData>;
using DesiredStreamSlot = StreamSlot<ReportedReply, DesiredRequest>;
using MonitorStreamSlot = StreamSlot<MonitorRequest, MonitorResponse>;

}  // namespace voq::pkg::ipc
