#pragma once
// The engine's memory buffer: messages held before they go to the database in one batch, once
// their summed text is above the limit. With a limit of 0 every message goes at once. One task
// changes it at a time (under the engine's store lock); the counts may be read from any task.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pkg/ipc/receipts.h"

namespace voq::plugin::store {

class MemoryBuffer {
 public:
  struct Slot {
    std::int64_t created = 0;  // as received
    std::int64_t mid = 0;
    std::string text;  // the message's JSON form
    // The receipt under which the worker's message route waits for it to be written (0: none), and
    // whose receipts they are.
    std::int64_t receipt = 0;
    std::shared_ptr<pkg::ipc::Receipts> receipts{};
    // Given by Append: names the entry while it is re-sent.
    std::uint64_t seq = 0;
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
  // No sender waits for the entries any more.
  void ForgetReceipts();
  // Takes out the entries with these sequence numbers, wherever they are; returns how many.
  std::size_t RemoveSeqs(std::span<const std::uint64_t> seqs);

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
  std::uint64_t lastSeq_ = 0;
};

}  // namespace voq::plugin::store
