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
  slots_[count] = std::move(slot);
  count_ = count + 1;
}

void MemoryBuffer::Clear() {
  for (std::size_t i = 0, count = count_.load(); i < count; ++i) slots_[i] = Slot{};
  count_ = 0;
  size_ = 0;
}

void MemoryBuffer::RemoveFirst(std::size_t count) {
  const std::size_t held = count_.load();
  count = std::min(count, held);
  if (count == 0) return;
  std::int64_t removed = 0;
  for (std::size_t i = 0; i < count; ++i) removed += static_cast<std::int64_t>(slots_[i].text.size());
  std::move(slots_.begin() + static_cast<std::ptrdiff_t>(count), slots_.begin() + static_cast<std::ptrdiff_t>(held),
            slots_.begin());
  for (std::size_t i = held - count; i < held; ++i) slots_[i] = Slot{};
  count_ = held - count;
  size_ -= removed;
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
