#pragma once
// The engine's memory buffer: messages held before they go to the database in one batch, once
// their summed text is above the limit. With a limit of 0 every message goes at once. One task
// changes it at a time (under the engine's store lock); the counts may be read from any task.
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace voq::plugin::store {

class MemoryBuffer {
 public:
  struct Slot {
    std::int64_t created = 0;  // as received
    std::int64_t mid = 0;
    std::string text;  // the message's JSON form
  };

  static constexpr std::size_t kInitialSlots = 100;
  static constexpr std::size_t kGrowth = 50;

  explicit MemoryBuffer(std::int64_t limit);

  // Takes an entry; when every slot is taken, kGrowth more are added first.
  void Append(Slot slot);
  // The entries held, oldest first.
  [[nodiscard]] std::span<const Slot> Entries() const { return {slots_.data(), count_.load()}; }
  void Clear();
  // Takes out the oldest entry, or the newest; the buffer must not be empty.
  Slot Remove(bool oldest);
  // Hands the entries, oldest first, to send until it returns false, and takes out those it took:
  // what was not sent stays, in order. Returns how many went.
  template <class Send>
  std::size_t SendOut(Send&& send) {
    std::size_t taken = 0;
    for (const auto& slot : Entries()) {
      if (!send(slot)) break;
      ++taken;
    }
    RemoveFirst(taken);
    return taken;
  }
  // Takes out the count oldest entries.
  void RemoveFirst(std::size_t count);

  // Readable from any task.
  [[nodiscard]] bool Empty() const { return count_.load() == 0; }
  [[nodiscard]] std::size_t Count() const { return count_.load(); }
  [[nodiscard]] std::size_t Slots() const { return slots_.size(); }
  [[nodiscard]] std::int64_t Limit() const { return limit_; }
  // Summed text lengths; readable from any task.
  [[nodiscard]] std::int64_t Size() const { return size_.load(); }
  [[nodiscard]] bool Full() const { return size_.load() > limit_; }

 private:
  const std::int64_t limit_;
  std::atomic<std::int64_t> size_{0};
  std::atomic<std::size_t> count_{0};
  std::vector<Slot> slots_;
};

}  // namespace voq::plugin::store
