/*
 * Lets several threads share one message stream with one write at a time, and keeps connections in
 * a map by name. Unbounded sends write on the caller's thread; bounded ones queue in line_ for a
 * writer thread started on first use, so their caller can stop waiting. Both paths claim writing_
 * under lock_ and write with the lock released. Close fails the queued sends and refuses new ones,
 * except the closing notice.
 */
#include "pkg/ipc/connection.h"

#include <system_error>
#include <vector>

#include "pkg/ipc/control.h"

namespace voq::pkg::ipc {

ConnnectionCli::~ConnnectionCli() {
  {
    std::lock_guard lock(lock_);
    // Set under lock_ so the writer cannot miss it between testing its condition and sleeping. The
    // lock must be free again before the join, as the writer needs it to leave.
    stopping_ = true;
  }
  free_.notify_all();
  if (writer_.joinable()) writer_.join();
}

Result<void> ConnnectionCli::write(const MessageData& message) {
  return Stream->Send(message);
}

// With notice set, closed_ is ignored: the notice still goes out after Close, once a write in
// progress has ended.
Result<void> ConnnectionCli::send(const MessageData& message, bool notice) {
  std::unique_lock lock(lock_);
  if (!Stream) return Fail("message stream is not ready");
  // The bounded sends in line go first: a sender that waits without bound writes only when the
  // line is empty.
  free_.wait(lock, [&] { return (closed_ && !notice) || (!writing_ && line_.empty()); });
  if (closed_ && !notice) return Fail("connection is deregistered");
  writing_ = true;
  lock.unlock();
  auto sent = write(message);
  lock.lock();
  writing_ = false;
  free_.notify_all();
  return sent;
}

Result<void> ConnnectionCli::SendMessage(const MessageData& message) {
  return send(message, false);
}

Result<void> ConnnectionCli::SendMessage(const MessageData& message, const internal::task::ContextPtr& bound) {
  if (!Stream) return Fail("message stream is not ready");
  auto pending = std::make_shared<Pending>();
  // A copy in shared ownership: the writer may still be sending it after this caller has given up
  // and returned.
  pending->message = message;
  const auto wake = bound->wake_on_cancel(lock_, pending->done);
  std::unique_lock lock(lock_);
  if (closed_) return Fail("connection is deregistered");
  if (!writer_.joinable()) {
    try {
      writer_ = std::jthread([this] { writerTask(); });
    } catch (const std::system_error& error) {
      return Fail(std::string("message stream writer cannot start: ") + error.what());
    }
  }
  line_.push_back(pending);
  free_.notify_all();
  pending->done.wait(lock, [&] { return pending->sent.has_value() || bound->done(); });
  // Tested before the bound, so a send that completed just as the bound ended reports its real
  // result.
  if (pending->sent) return *pending->sent;
  if (!pending->taken) {
    std::erase(line_, pending);
    // Removing the last entry may empty the line, which is what unbounded senders wait for.
    free_.notify_all();
    return Fail("the connection's stream did not take it in time");
  }
  // The writer already has the message, so it may still go out despite this failure.
  return Fail("its send did not end in time");
}

void ConnnectionCli::writerTask() {
  std::unique_lock lock(lock_);
  while (true) {
    free_.wait(lock, [&] { return stopping_ || (!writing_ && !line_.empty()); });
    if (stopping_) return;
    auto pending = std::move(line_.front());
    line_.pop_front();
    pending->taken = true;
    writing_ = true;
    lock.unlock();
    auto sent = write(pending->message);
    lock.lock();
    writing_ = false;
    pending->sent = std::move(sent);
    pending->done.notify_all();
    free_.notify_all();
  }
}

bool ConnnectionCli::WaitForRoom(const internal::task::ContextPtr& context) {
  const auto reader = Reader();
  return !reader || reader->WaitForRoom(context);
}

void ConnnectionCli::Close() {
  std::lock_guard lock(lock_);
  closed_ = true;
  // A message the writer has taken is no longer in line_ and keeps the result of its own write.
  for (const auto& pending : line_) {
    pending->sent = Fail("connection is deregistered");
    pending->done.notify_all();
  }
  line_.clear();
  free_.notify_all();
}

void ConnnectionCli::SendClosingNotice() {
  // A stream that has already ended needs no notice: its connection is gone as well.
  if (Stream) (void)send(DeregisteredNotice(), true);
}

std::shared_ptr<StreamReader> ConnnectionCli::Reader() {
  std::lock_guard lock(readerMutex_);
  if (!reader_ && Stream) reader_ = std::make_shared<StreamReader>(Stream, receipts_, storeRegistered_);
  return reader_;
}

ConnnectionCliPtr ClientPool::Get(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(id);
  return found == entries_.end() ? nullptr : found->second;
}

void ClientPool::Add(ConnnectionCliPtr entry) {
  if (!entry) return;
  // Declared before the lock so that it is destroyed after the unlock: a connection's destructor
  // joins its writer and must not hold up the pool.
  ConnnectionCliPtr replaced;
  std::lock_guard lock(mutex_);
  auto& slot = entries_[entry->Name];
  replaced = std::exchange(slot, std::move(entry));
}

bool ClientPool::AddIfAbsent(ConnnectionCliPtr entry) {
  if (!entry) return false;
  std::lock_guard lock(mutex_);
  return entries_.try_emplace(entry->Name, entry).second;
}

void ClientPool::Del(std::string_view id) {
  ConnnectionCliPtr removed;
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(id);
  if (found == entries_.end()) return;
  removed = std::move(found->second);
  entries_.erase(found);
}

bool ClientPool::DelIfSame(std::string_view id, const ConnnectionCliPtr& entry) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(id);
  // An id that now maps to a newer connection is left alone.
  if (found == entries_.end() || found->second != entry) return false;
  entries_.erase(found);
  return true;
}

void ClientPool::Range(const std::function<bool(const std::string&, const ConnnectionCliPtr&)>& visitor) const {
  // Visitors run on a copy without the mutex, so they may change the pool, and may see entries
  // already removed.
  std::vector<std::pair<std::string, ConnnectionCliPtr>> snapshot;
  {
    std::lock_guard lock(mutex_);
    snapshot.assign(entries_.begin(), entries_.end());
  }
  for (const auto& [id, entry] : snapshot) {
    if (!visitor(id, entry)) return;
  }
}

}  // namespace voq::pkg::ipc
