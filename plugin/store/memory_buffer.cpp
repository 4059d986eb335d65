/*
 * Holds the entries in the first count_ slots of a vector, oldest first, and keeps size_ equal to
 * their summed text lengths. Removal closes the gap, so the order stays, and resets the slots
 * behind the last entry, which lets go of their receipts. The vector grows but does not shrink.
 */
#include "plugin/store/memory_buffer.h"

#include <algorithm>
#include <cstddef>

#include "internal/plainlog/plainlog.h"

namespace voq::plugin::store {

MemoryBuffer::MemoryBuffer(std::int64_t limit) : limit_(limit), slots_(kInitialSlots) {}

void MemoryBuffer::Append(Slot slot) {
  const std::size_t count = count_.load();
  if (count == slots_.size()) {
    slots_.resize(slots_.size() + kGrowth);
    internal::plainlog::Print("databuf update, add: " + std::to_string(kGrowth));
  }
  size_ += static_cast<std::int64_t>(slot.text.size());
  // Numbering starts at 1 and goes on after Clear, so a number is not given to a second entry.
  slot.seq = ++lastSeq_;
  slots_[count] = std::move(slot);
  count_ = count + 1;
}

void MemoryBuffer::Clear() {
  for (std::size_t i = 0, count = count_.load(); i < count; ++i) slots_[i] = Slot{};
  count_ = 0;
  size_ = 0;
}

void MemoryBuffer::ForgetReceipts() {
  for (std::size_t i = 0, count = count_.load(); i < count; ++i) {
    slots_[i].receipt = 0;
    slots_[i].receipts.reset();
  }
}

// Compacts in place: of the entries 1, 2, 3, 4, removing 2 moves 3 and 4 one slot forward, resets
// the fourth slot and returns 1. Numbers not held are ignored.
std::size_t MemoryBuffer::RemoveSeqs(std::span<const std::uint64_t> seqs) {
  const std::size_t held = count_.load();
  std::size_t kept = 0;
  std::int64_t removed = 0;
  for (std::size_t i = 0; i < held; ++i) {
    if (std::find(seqs.begin(), seqs.end(), slots_[i].seq) != seqs.end()) {
      removed += static_cast<std::int64_t>(slots_[i].text.size());
      continue;
    }
    if (kept != i) slots_[kept] = std::move(slots_[i]);
    ++kept;
  }
  for (std::size_t i = kept; i < held; ++i) slots_[i] = Slot{};
  count_ = kept;
  size_ -= removed;
  return held - kept;
}

MemoryBuffer::Slot MemoryBuffer::Remove(bool oldest) {
  const std::size_t count = count_.load();
  const std::size_t at = oldest ? 0 : count - 1;
  Slot slot = std::move(slots_[at]);
  for (std::size_t i = at; i + 1 < count; ++i) slots_[i] = std::move(slots_[i + 1]);
  slots_[count - 1] = Slot{};
  count_ = count - 1;
  size_ -= static_cast<std::int64_t>(slot.text.size());
  return slot;
}

}  // namespace voq::plugin::store
