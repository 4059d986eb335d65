/*
 * Moves messages from a stream into a bounded queue on a thread of the reader's own. run() fills
 * the queue while Recv() and TakeReady() empty it. mutex_ guards the queue, end_ and closing_, and
 * both sides wait on changed_, so whoever alters one of these must notify.
 */
#include "plugin/store/stream_reader.h"

#include "pkg/ipc/stream_error.h"

namespace voq::plugin::store {

StreamReader::StreamReader(std::shared_ptr<pkg::ipc::MessageStreamSlot> stream) : stream_(std::move(stream)) {
  thread_ = std::thread([this] { run(); });
}

StreamReader::~StreamReader() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void StreamReader::run() {
  while (true) {
    auto message = stream_->Recv();
    std::unique_lock lock(mutex_);
    if (!message) {
      end_ = Error(pkg::ipc::ErrorText(message.error()));
      changed_.notify_all();
      return;
    }
    // With 64 queued, a 65th message is held here, already off the stream, until a consumer makes
    // room; closing drops it.
    changed_.wait(lock, [&] { return closing_ || queue_.size() < kReadAhead; });
    if (closing_) return;
    queue_.push_back(std::move(*message));
    changed_.notify_all();
  }
}

Result<pkg::ipc::MessageData> StreamReader::Recv(const internal::task::ContextPtr& context) {
  auto hook = context->wake_on_cancel(mutex_, changed_);
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !queue_.empty() || end_ || context->done(); });
  // Queued messages go out before the end or a cancelled context is reported, so neither hides
  // what was read ahead.
  if (!queue_.empty()) {
    auto message = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
    return message;
  }
  if (end_) return std::unexpected(*end_);
  return Fail(context->err());
}

void StreamReader::TakeReady(std::vector<pkg::ipc::MessageData>& destination, std::size_t max) {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return;
  for (std::size_t taken = 0; taken < max && !queue_.empty(); ++taken) {
    destination.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  changed_.notify_all();
}

std::size_t StreamReader::Queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool StreamReader::Ended() const {
  std::lock_guard lock(mutex_);
  return end_.has_value();
}

std::shared_ptr<StreamReader> StreamReaders::For(const pkg::ipc::ConnnectionCliPtr& entry) {
  // Declared before the lock and so destroyed after it: dropping the last reference to a reader
  // joins its thread, which must not happen with the map locked.
  std::vector<std::shared_ptr<StreamReader>> finished;
  std::lock_guard lock(mutex_);
  for (auto it = readers_.begin(); it != readers_.end();) {
    if (it->second->Ended()) {
      finished.push_back(std::move(it->second));
      it = readers_.erase(it);
    } else {
      ++it;
    }
  }
  auto& reader = readers_[entry->Stream.get()];
  if (!reader) reader = std::make_shared<StreamReader>(entry->Stream);
  return reader;
}

}  // namespace voq::plugin::store
