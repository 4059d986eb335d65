#pragma once
// A client stream served by a reactor (gRPC's callback API): while it waits for the worker it holds
// no thread. Reads go one at a time, each started by the owner once it has dealt with the previous
// message; writes are synchronous to their caller, who waits for the write's completion on its own
// thread.
//
// The reactor holds the call open (a gRPC hold) until its reading side ends or it is closed, so that
// a read or write started from outside gRPC's reactions never reaches a finished call: every
// operation is started under a count that the release of the hold waits for, and none starts after
// it. Close cancels the call and waits for OnDone, so the stream's owner may drop it right after. A
// stream that was started must be closed before it goes, and must never go on one of gRPC's threads.
#include <grpcpp/client_context.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/status.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace voq::pkg::ipc {

// W is what the client writes, R what it reads.
template <class W, class R>
class ClientStream final : public grpc::ClientBidiReactor<W, R> {
 public:
  // Runs on a gRPC thread with each message read; the next read starts only on ReadNext.
  using OnRead = std::function<void(R message)>;
  // Runs on a gRPC thread with the call's status once the call is over, before Close returns.
  using OnEnd = std::function<void(const grpc::Status& status)>;
  // Starts the call on the stub's method, e.g. stub->async()->Desired(context, reactor).
  using Open = std::function<void(grpc::ClientContext* context, grpc::ClientBidiReactor<W, R>* reactor)>;

  ClientStream() = default;
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  // The call's context, for its metadata and cancellation; valid as long as the stream.
  grpc::ClientContext& context() { return context_; }

  // Starts the call; with on_read, it is read from the start. Once only.
  void Start(const Open& open, OnRead on_read, OnEnd on_end) {
    on_read_ = std::move(on_read);
    on_end_ = std::move(on_end);
    open(&context_, this);
    this->AddHold();
    if (on_read_) this->StartRead(&read_buffer_);
    this->StartCall();
  }

  // Starts the next read; false when the stream is closed or its reading side is over. Callable
  // from the read reaction and from any thread.
  bool ReadNext() {
    if (!enter()) return false;
    this->StartRead(&read_buffer_);
    leave();
    return true;
  }

  // Writes one message and waits until it went out; false when the stream is dead or closed. One
  // write at a time: concurrent callers queue up. Never call it on one of gRPC's threads.
  bool Write(const W& message) {
    std::lock_guard one_at_a_time(write_mutex_);
    {
      std::lock_guard lock(mutex_);
      written_.reset();
    }
    if (!enter()) return false;
    this->StartWrite(&message);
    leave();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return written_.has_value(); });
    return *written_;
  }

  // Cancels the call and waits until gRPC is done with it. Never call it on one of gRPC's threads.
  void Close() {
    context_.TryCancel();
    release();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_; });
  }

  // ---- gRPC's reactions ----
  void OnReadDone(bool ok) override {
    if (!ok) {
      // The worker ended the stream (or the call was cancelled): nothing more will come, and the
      // call may end as soon as the writes in flight are done.
      release();
      return;
    }
    on_read_(std::move(read_buffer_));
  }
  void OnWriteDone(bool ok) override {
    {
      std::lock_guard lock(mutex_);
      written_ = ok;
    }
    changed_.notify_all();
  }
  void OnDone(const grpc::Status& status) override {
    if (on_end_) on_end_(status);
    // The last touch of the stream: Close returns, and the owner may drop the stream, only once
    // this lock is released. So the stream never dies on gRPC's thread, which matters because the
    // call's context holds the channel: a channel destroyed from one of its own callbacks shuts
    // down the completion queue that is running that callback.
    std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }

 private:
  bool enter() {
    std::lock_guard lock(mutex_);
    if (released_) return false;
    ++starting_;
    return true;
  }
  void leave() {
    {
      std::lock_guard lock(mutex_);
      --starting_;
    }
    changed_.notify_all();
  }
  // Refuses every later operation and, once none is being started, lets the call end.
  void release() {
    std::unique_lock lock(mutex_);
    if (released_) return;
    released_ = true;
    changed_.wait(lock, [&] { return starting_ == 0; });
    lock.unlock();
    this->RemoveHold();
  }

  grpc::ClientContext context_;
  OnRead on_read_;
  OnEnd on_end_;
  R read_buffer_;
  std::mutex write_mutex_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> written_;
  int starting_ = 0;
  bool released_ = false;
  bool done_ = false;
};

}  // namespace voq::pkg::ipc
