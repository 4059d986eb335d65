#pragma once
// The store is the only reader of a connection's Message stream, on the worker's side. A read on
// that stream cannot be interrupted from outside the stream's handler, yet the engine must stop
// within a bound even when the connection stays silent. So one task per stream reads it ahead into
// a queue, and the engine waits on the queue with a context. What arrives while no engine listens
// waits there for the next one, so a hand-back is never lost between two engines.
//
// The reading tasks belong to the plugin (StreamReaders): a task ends when its stream ends, at the
// latest when the worker's IPC server stops, and the plugin joins it.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/errors/error.h"
#include "internal/task/context.h"
#include "pkg/ipc/connection.h"
#include "pkg/ipc/msg.h"

namespace voq::plugin::store {

class StreamReader {
 public:
  // Messages read ahead at most; further reads wait until the engine takes some.
  static constexpr std::size_t kReadAhead = 64;

  explicit StreamReader(std::shared_ptr<pkg::ipc::MessageStreamSlot> stream);
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  // Returns once the stream has ended (a reader that waits for room stops waiting at once).
  ~StreamReader();

  // The next message; an error at the end of the stream (its text, as "EOF") or of the context.
  [[nodiscard]] Result<pkg::ipc::MessageData> Recv(const internal::task::ContextPtr& context);
  // Appends what has already been read, up to max messages, without waiting: what arrived together
  // is stored together.
  void TakeReady(std::vector<pkg::ipc::MessageData>& destination, std::size_t max);
  // Messages read ahead and not yet taken.
  [[nodiscard]] std::size_t Queued() const;
  // The stream has ended. What it still holds belongs to no registration any more: an engine
  // registers again on the connection's new stream.
  [[nodiscard]] bool Ended() const;

 private:
  void run();

  const std::shared_ptr<pkg::ipc::MessageStreamSlot> stream_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<pkg::ipc::MessageData> queue_;
  std::optional<Error> end_;
  bool closing_ = false;
  std::thread thread_;
};

// One reader per stream, made on first use; readers of ended streams are dropped.
class StreamReaders {
 public:
  StreamReaders() = default;
  StreamReaders(const StreamReaders&) = delete;
  StreamReaders& operator=(const StreamReaders&) = delete;

  [[nodiscard]] std::shared_ptr<StreamReader> For(const pkg::ipc::ConnnectionCliPtr& entry);

 private:
  std::mutex mutex_;
  std::map<const pkg::ipc::MessageStreamSlot*, std::shared_ptr<StreamReader>> readers_;
};

}  // namespace voq::plugin::store
