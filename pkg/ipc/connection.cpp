#include "pkg/ipc/connection.h"

#include <vector>

#include "pkg/ipc/control.h"

namespace voq::pkg::ipc {

Result<void> ConnnectionCli::SendMessage(const MessageData& message) {
  std::lock_guard lock(lock_);
  if (closed_) return Fail("connection is deregistered");
  if (!Stream) return Fail("message stream is not ready");
  return Stream->Send(message);
}

void ConnnectionCli::Close() {
  std::lock_guard lock(lock_);
  closed_ = true;
}

void ConnnectionCli::SendClosingNotice() {
  std::lock_guard lock(lock_);
  // A stream that has already ended needs no notice: its connection is gone as well.
  if (Stream) (void)Stream->Send(DeregisteredNotice());
}

std::shared_ptr<StreamReader> ConnnectionCli::Reader() {
  std::lock_guard lock(readerMutex_);
  if (!reader_ && Stream) reader_ = std::make_shared<StreamReader>(Stream, receipts_);
  return reader_;
}

ConnnectionCliPtr ClientPool::Get(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(id);
  return found == entries_.end() ? nullptr : found->second;
}

void ClientPool::Add(ConnnectionCliPtr entry) {
  if (!entry) return;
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
  if (found == entries_.end() || found->second != entry) return false;
  entries_.erase(found);
  return true;
}

void ClientPool::Range(const std::function<bool(const std::string&, const ConnnectionCliPtr&)>& visitor) const {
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
