#include "pkg/ipc/stream_reader.h"

#include "pkg/ipc/control.h"
#include "pkg/ipc/stream_error.h"

namespace voq::pkg::ipc {

namespace {

constexpr const char* kConnectionLeft = "the connection left before it answered for the message, try again later";
constexpr const char* kNotTaken = "the store did not take it before the connection left, try again later";

}  // namespace

StreamReader::StreamReader(std::shared_ptr<MessageStreamSlot> stream, std::shared_ptr<Receipts> receipts,
                           std::shared_ptr<const std::atomic<bool>> taking)
    : stream_(std::move(stream)), receipts_(std::move(receipts)), taking_(std::move(taking)) {
  thread_ = std::thread([this] { run(); });
}

StreamReader::~StreamReader() {
  thread_.join();
  // What nobody took goes with the reader: a sender that waits for one of these to be written is
  // told now, not at the end of its bound.
  refuse(queuedReceipts());
}

std::vector<std::int64_t> StreamReader::queuedReceipts() const {
  std::vector<std::int64_t> receipts;
  for (const auto& message : queue_) {
    if (message.receipt() != 0) receipts.push_back(message.receipt());
  }
  return receipts;
}

void StreamReader::refuse(const std::vector<std::int64_t>& receipts) const {
  if (!receipts_) return;
  for (const std::int64_t receipt : receipts) receipts_->Settle(receipt, Fate::kRefused, kNotTaken);
}

void StreamReader::run() {
  while (true) {
    auto message = stream_->Recv();
    if (!message) {
      std::vector<std::int64_t> orphaned;
      {
        std::lock_guard lock(mutex_);
        end_ = Error(ErrorText(message.error()));
        // No store can register on an ended stream: without one now, nobody writes what waits here.
        if (!taking()) orphaned = queuedReceipts();
      }
      changed_.notify_all();
      if (receipts_) receipts_->CloseAll(kConnectionLeft);
      refuse(orphaned);
      return;
    }
    if (receipts_) {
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
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(*message));
    }
    changed_.notify_all();
  }
}

bool StreamReader::roomLocked() const {
  return queue_.size() < kReadAhead || end_ || !taking();
}

bool StreamReader::WaitForRoom(const internal::task::ContextPtr& context) {
  auto hook = context->wake_on_cancel(mutex_, changed_);
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return roomLocked() || context->done(); });
  return roomLocked();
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
