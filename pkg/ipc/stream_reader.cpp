#include "pkg/ipc/stream_reader.h"

#include "pkg/ipc/control.h"
#include "pkg/ipc/stream_error.h"

namespace voq::pkg::ipc {

StreamReader::StreamReader(std::shared_ptr<MessageStreamSlot> stream, std::shared_ptr<Receipts> receipts)
    : stream_(std::move(stream)), receipts_(std::move(receipts)) {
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
    if (message && receipts_) {
      // The connection's answers about the route's messages are the worker's own: they never wait
      // behind the store's queue.
      if (IsPublished(*message)) {
        for (const std::int64_t receipt : ReceiptsOf(*message)) receipts_->Settle(receipt, Fate::kDelivered);
        continue;
      }
      if (IsNotPublished(*message)) {
        receipts_->Settle(message->created(), Fate::kRefused, message->topic());
        continue;
      }
      // A hand-back of one of the route's messages: the store answers for it once it is written,
      // even when the stream ends before.
      if (message->receipt() != 0) receipts_->WithStore(message->receipt());
    }
    std::unique_lock lock(mutex_);
    if (!message) {
      end_ = Error(ErrorText(message.error()));
      changed_.notify_all();
      lock.unlock();
      if (receipts_) receipts_->CloseAll("the connection left before it answered for the message, try again later");
      return;
    }
    changed_.wait(lock, [&] { return closing_ || queue_.size() < kReadAhead; });
    if (closing_) return;
    queue_.push_back(std::move(*message));
    changed_.notify_all();
  }
}

Result<MessageData> StreamReader::Recv(const internal::task::ContextPtr& context) {
  auto hook = context->wake_on_cancel(mutex_, changed_);
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !queue_.empty() || end_ || context->done(); });
  if (!queue_.empty()) {
    auto message = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
    return message;
  }
  if (end_) return std::unexpected(*end_);
  return Fail(context->err());
}

void StreamReader::TakeReady(std::vector<MessageData>& destination, std::size_t max) {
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

}  // namespace voq::pkg::ipc
