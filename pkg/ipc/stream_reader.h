#pragma once
// The worker's reader of a connection's Message stream. The connection sends up that stream its
// answers about the messages of the worker's message route (which settle their receipts here), its
// answers to the store's words, and the messages it hands back to the store. A read on the stream
// cannot be interrupted from outside the stream's handler, yet the store must stop within a bound
// even when the connection stays silent: so one task per stream reads it ahead into a queue, and
// the store waits on the queue with a context. What arrives while no store listens waits there
// for the next one, so a hand-back is never lost between two engines of the store.
//
// The task never stops reading for want of room: an answer behind a slow store's hand-backs would
// wait with them, and its sender would give up on a message that is already at the cloud. So the
// data is bounded where it comes from instead: the worker's senders of fresh messages (the route
// and the message groups) wait for room (WaitForRoom) while a store has registered and has not yet
// taken what was read ahead. What is on its way already (in the connection, the transport) may
// still come: the queue holds at most that beyond its bound.
//
// The reading task ends when its stream ends, at the latest when the stream's handler closes it.
// On its way out it refuses every receipt still open but those whose message was handed back; those
// are the store's to answer once it has read them (a registered store reads a stream to its end),
// and are refused too when no store has registered, and when the reader goes with them unread.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
  // Messages read ahead for the store: past this many, the senders of fresh messages wait.
  static constexpr std::size_t kReadAhead = 64;

  // taking says whether a store has registered to take what the reader keeps (none: never).
  StreamReader(std::shared_ptr<MessageStreamSlot> stream, std::shared_ptr<Receipts> receipts,
               std::shared_ptr<const std::atomic<bool>> taking = nullptr);
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  // Returns once the stream has ended.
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
  // Waits while at least kReadAhead messages wait for a store that has registered to take them;
  // true once there is room (or the stream has ended, or no store takes them), false when the
  // context ended first. A store that gives up its registration reads on to its answer, which
  // wakes the wait.
  [[nodiscard]] bool WaitForRoom(const internal::task::ContextPtr& context);

 private:
  void run();
  [[nodiscard]] bool roomLocked() const;
  [[nodiscard]] bool taking() const { return taking_ && taking_->load(); }
  // The receipts of the hand-backs still queued; refused when nobody will write them.
  [[nodiscard]] std::vector<std::int64_t> queuedReceipts() const;
  void refuse(const std::vector<std::int64_t>& receipts) const;

  const std::shared_ptr<MessageStreamSlot> stream_;
  const std::shared_ptr<Receipts> receipts_;
  const std::shared_ptr<const std::atomic<bool>> taking_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<MessageData> queue_;
  std::optional<Error> end_;
  std::thread thread_;
};

}  // namespace voq::pkg::ipc
