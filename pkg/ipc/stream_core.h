#pragma once
// The shared state of a server stream served by a reactor (gRPC's callback API), so that an open
// stream holds no thread. The reactor and every slot that hands the stream to other tasks hold
// the core; the core outlives the reactor and refuses every operation once the stream is
// finishing, so a send after the call's end fails cleanly instead of reaching a dead reactor.
//
// Writes from any task queue up and go out one at a time in the order queued; one read at a time
// is in flight, for whoever asked for it. gRPC's operations are started without the core's lock
// held, and the stream is finished only once no operation is being started: nothing is ever
// started on a finished stream.
#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/status.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace voq::pkg::ipc {

// W is what the server writes, R what it reads.
//
// A call may be done, and its reactor deleted, as soon as the stream is finished, on another thread,
// even while a method here is still on its way out; each method that can finish the stream keeps
// the core alive until it returns. Make cores with std::make_shared.
template <class W, class R>
class StreamCore : public std::enable_shared_from_this<StreamCore<W, R>> {
 public:
  using Reactor = grpc::ServerBidiReactor<R, W>;
  // ok: the message was handed to the transport.
  using WriteDone = std::function<void(bool ok)>;
  // The message read, or none once nothing more can be read.
  using ReadDone = std::function<void(std::optional<R> message)>;

  StreamCore(Reactor* reactor, grpc::CallbackServerContext* context) : reactor_(reactor), context_(context) {}
  StreamCore(const StreamCore&) = delete;
  StreamCore& operator=(const StreamCore&) = delete;

  // Queues a write; done runs once it went out, or at once with false when the stream is closed.
  void Write(W message, WriteDone done) {
    const auto keep = this->shared_from_this();
    std::unique_lock lock(mutex_);
    if (closed_ || broken_) {
      lock.unlock();
      done(false);
      return;
    }
    writes_.push_back({std::move(message), std::move(done)});
    StartNextWrite(lock);
  }

  // Starts a read; false (and done is dropped) when one is in flight already or the stream is
  // closed. done runs with none when the stream ended.
  bool Read(ReadDone done) {
    const auto keep = this->shared_from_this();
    std::unique_lock lock(mutex_);
    if (reading_ || closed_ || read_ended_) return false;
    reading_ = true;
    read_done_ = std::move(done);
    ++starting_;
    lock.unlock();
    reactor_->StartRead(&read_buffer_);
    lock.lock();
    --starting_;
    FinishIfWanted(lock);
    return true;
  }

  // Refuses every later operation and fails the queued writes. Operations in flight complete.
  void Close() {
    const auto keep = this->shared_from_this();
    std::unique_lock lock(mutex_);
    CloseLocked(lock);
  }

  // Closes and finishes the call with status, once: the first status wins.
  void Finish(grpc::Status status) {
    const auto keep = this->shared_from_this();
    std::unique_lock lock(mutex_);
    if (finish_wanted_) return;
    finish_wanted_ = true;
    status_ = std::move(status);
    CloseLocked(lock);
    FinishIfWanted(lock);
  }

  [[nodiscard]] bool Closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // The call was cancelled: by the client, its going away, or the server's stop. A read that
  // failed before gRPC reported the cancellation still counts as cancelled once it is known.
  [[nodiscard]] bool Cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_ || (context_ != nullptr && context_->IsCancelled());
  }

  // ---- For the reactor's reactions ----
  void OnCancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  void OnWriteDone(bool ok) {
    const auto keep = this->shared_from_this();
    std::unique_lock lock(mutex_);
    writing_ = false;
    WriteDone done = std::move(in_flight_done_);
    std::vector<WriteDone> failed;
    if (!ok) {
      broken_ = true;
      for (auto& pending : writes_) failed.push_back(std::move(pending.done));
      writes_.clear();
    } else {
      StartNextWrite(lock);
    }
    lock.unlock();
    if (done) done(ok);
    for (auto& fail : failed) fail(false);
  }
  void OnReadDone(bool ok) {
    const auto keep = this->shared_from_this();
    std::unique_lock lock(mutex_);
    reading_ = false;
    if (!ok) read_ended_ = true;
    ReadDone done = std::move(read_done_);
    std::optional<R> message;
    if (ok) message = std::move(read_buffer_);
    lock.unlock();
    if (done) done(std::move(message));
  }
  // The reactor is about to be deleted: nothing may reach it or its call any more.
  void OnDone() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    reactor_ = nullptr;
    context_ = nullptr;
  }

 private:
  struct PendingWrite {
    W message;
    WriteDone done;
  };

  void StartNextWrite(std::unique_lock<std::mutex>& lock) {
    while (!writing_ && !writes_.empty() && !closed_ && !broken_) {
      writing_ = true;
      in_flight_ = std::move(writes_.front().message);
      in_flight_done_ = std::move(writes_.front().done);
      writes_.pop_front();
      ++starting_;
      lock.unlock();
      reactor_->StartWrite(&in_flight_);
      lock.lock();
      --starting_;
    }
    FinishIfWanted(lock);
  }

  void CloseLocked(std::unique_lock<std::mutex>& lock) {
    closed_ = true;
    std::vector<WriteDone> failed;
    for (auto& pending : writes_) failed.push_back(std::move(pending.done));
    writes_.clear();
    if (failed.empty()) return;
    lock.unlock();
    for (auto& fail : failed) fail(false);
    lock.lock();
  }

  // Finishes the call once it is wanted and no operation is being started.
  void FinishIfWanted(std::unique_lock<std::mutex>& lock) {
    if (!finish_wanted_ || finish_started_ || starting_ != 0 || reactor_ == nullptr) return;
    finish_started_ = true;
    Reactor* reactor = reactor_;
    grpc::Status status = status_;
    lock.unlock();
    reactor->Finish(std::move(status));
    lock.lock();
  }

  mutable std::mutex mutex_;
  Reactor* reactor_;
  grpc::CallbackServerContext* context_;
  std::deque<PendingWrite> writes_;
  W in_flight_;
  WriteDone in_flight_done_;
  bool writing_ = false;
  R read_buffer_;
  ReadDone read_done_;
  bool reading_ = false;
  bool read_ended_ = false;
  // Operations being started outside the lock; the finish waits for them.
  int starting_ = 0;
  bool closed_ = false;
  bool broken_ = false;
  bool cancelled_ = false;
  bool finish_wanted_ = false;
  bool finish_started_ = false;
  grpc::Status status_;
};

}  // namespace voq::pkg::ipc
