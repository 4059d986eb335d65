#pragma once
// A fixed number of entries by key, the least recently used dropped first. The helper keeps its
// compiled programs in one; the daemon keeps a mirror of each helper's, fed with the same requests,
// so that it knows which runs begin with a compile and gives those the compile's time as well.
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace voq::internal::jq {

template <class Value>
class RecentlyUsed {
 public:
  explicit RecentlyUsed(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // The entry, now the most recently used; nullptr when there is none.
  Value* find(const std::string& key) {
    const auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, found->second);
    return &found->second->second;
  }

  // Adds a new entry (the key must not be present), dropping the least recently used when full.
  Value* add(std::string key, Value value) {
    if (entries_.size() >= capacity_) {
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
    entries_.emplace_front(std::move(key), std::move(value));
    index_.emplace(entries_.front().first, entries_.begin());
    return &entries_.front().second;
  }

 private:
  using Entries = std::list<std::pair<std::string, Value>>;
  const std::size_t capacity_;
  Entries entries_;
  std::unordered_map<std::string, typename Entries::iterator> index_;
};

}  // namespace voq::internal::jq
