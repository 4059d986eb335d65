#pragma once
// A bounded table of messages in flight, by message id, whose entries age out after an hour.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/errors/error.h"

namespace voq::internal::hashtable {

// Message is a record with `created()`: its creation time, read as whole seconds since the epoch.
template <class Message>
class Messagetable {
 public:
  using MessagePtr = std::shared_ptr<const Message>;

  explicit Messagetable(std::int64_t capacity) : Capacity(capacity) {}

  // Stores the message unless the table would then hold Capacity entries or more ("full").
  Result<> Put(std::int64_t id, MessagePtr message) {
    std::lock_guard lock(lock_);
    if (static_cast<std::int64_t>(items_.size()) + 1 >= Capacity) return Fail("full");
    items_[id] = std::move(message);
    return {};
  }

  [[nodiscard]] MessagePtr Get(std::int64_t id) const {
    std::lock_guard lock(lock_);
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : it->second;
  }

  void Remove(std::int64_t id) {
    std::lock_guard lock(lock_);
    items_.erase(id);
  }

  std::size_t Reset() {
    std::lock_guard lock(lock_);
    items_.clear();
    return items_.size();
  }

  // Once the table is more than half full, drops the entries created over an hour ago.
  std::pair<std::size_t, std::vector<std::int64_t>> RemoveOutOfDate() {
    return RemoveOutOfDateAt(std::chrono::system_clock::now());
  }

  std::pair<std::size_t, std::vector<std::int64_t>> RemoveOutOfDateAt(std::chrono::system_clock::time_point now) {
    std::lock_guard lock(lock_);
    std::vector<std::int64_t> removed;
    if (static_cast<std::int64_t>(items_.size()) <= Capacity / 2) return {0, removed};
    const std::int64_t cutoff =
        std::chrono::duration_cast<std::chrono::seconds>((now + ttl_).time_since_epoch()).count();
    for (auto it = items_.begin(); it != items_.end();) {
      if (it->second && static_cast<std::int64_t>(it->second->created()) < cutoff) {
        removed.push_back(it->first);
        it = items_.erase(it);
      } else {
        ++it;
      }
    }
    return {removed.size(), std::move(removed)};
  }

  // Read under the lock: an unlocked read of the map's size would race with writers.
  [[nodiscard]] std::size_t Size() const {
    std::lock_guard lock(lock_);
    return items_.size();
  }

  const std::int64_t Capacity;

 private:
  const std::chrono::seconds ttl_{-3600};
  std::unordered_map<std::int64_t, MessagePtr> items_;
  mutable std::mutex lock_;
};

}  // namespace voq::internal::hashtable
