/*
 * Steps a group's message counter, builds numeric ids from it and reads the clock.
 */
#include "internal/messages/group/message_id.h"

#include <chrono>

namespace voq::internal::messages::group {

std::int64_t NextMessageCounter(std::int64_t counter) {
  if (counter >= kMaxMessageCounter) return 1;
  return counter + 1;
}

std::int64_t MessageID(std::int64_t group_id, std::int64_t counter) {
  const auto product = static_cast<std::uint64_t>(group_id) * static_cast<std::uint64_t>(kMessageIDBase);
  // Group 92's product still fits, but its sum turns negative once the counter exceeds
  // 23372036854775807.
  return static_cast<std::int64_t>(product + static_cast<std::uint64_t>(counter));
}

std::int64_t CreationTime() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace voq::internal::messages::group
