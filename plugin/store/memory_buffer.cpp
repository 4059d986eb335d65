#include "plugin/store/memory_buffer.h"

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

}  // namespace voq::plugin::store
