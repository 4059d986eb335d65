#pragma once
// The worker's reader of a connection's Message stream. The connection sends up that stream its
// answers about the messages of the worker's message route (which settle their receipts here), its
// answers to the store's words, and the messages it hands back to the store. A read on the stream
// cannot be interrupted from outside the stream's handler, yet the store must stop within a bound
// even when the connection stays silent: so one task per stream reads it ahead into a queue, and
// the store waits on the queue with a context. What arrives while no store listens waits there
// for the next one, so a hand-back is never lost between two engines of the store.
//
// The reading task ends when its stream ends, at the latest when the stream's handler closes it.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/errors/error.h"
#include "internal/task/context.h"
#include "pkg/ipc/msg.h"
#include "pkg/ipc/receipts.h"
#include "pkg/ipc/stream_slot.h"

namespace voq::pkg::ipc {

class StreamReader {
 public:
  // Messages read ahead at most; further reads wait until the store takes some.
  static constexpr std::size_t kReadAhead = 64;

  StreamReader(std::shared_ptr<MessageStreamSlot> stream, std::shared_ptr<Receipts> receipts);
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  // Returns once the stream has ended (a reader that waits for room stops waiting at once).
  ~StreamReader();

  // The next message; an error at the end of the stream (its text, as "EOF") or of the context.
  [[nodiscard]] Result<MessageData> Recv(const internal::task::ContextPtr& context);
  // Appends what has already been read, up to max messages, without waiting: what arrived together
  // is stored together.
  void TakeReady(std::vector<MessageData>& destination, std::size_t max);
  // Messages read ahead and not yet taken.
  [[nodiscard]] std::size_t Queued() const;
  // The stream has ended. What it still holds belongs to no registration any more: a store
  // registers again on the connection's new stream.
  [[nodiscard]] bool Ended() const;

 private:
  void run();

  const std::shared_ptr<MessageStreamSlot> stream_;
  const std::shared_ptr<Receipts> receipts_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<MessageData> queue_;
  std::optional<Error> end_;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace voq::pkg::ipc
