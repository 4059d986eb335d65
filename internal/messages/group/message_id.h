#pragma once
// Message ids and creation times of a group's messages. A group numbered n sends the ids
// n * 10^17 + 1, n * 10^17 + 2, ...; its counter starts at 0 whenever the group starts and skips
// from 99,999,999,999,999,998 back to 1.
#include <cstdint>

namespace voq::internal::messages::group {

inline constexpr std::int64_t kMessageIDBase = 100'000'000'000'000'000;
inline constexpr std::int64_t kMaxMessageCounter = 99'999'999'999'999'998;

// The counter value of the next message.
std::int64_t NextMessageCounter(std::int64_t counter);
// group_id * 10^17 + counter. From group 93 on the product leaves the signed 64-bit range; it then
// wraps around in two's complement instead of being undefined.
std::int64_t MessageID(std::int64_t group_id, std::int64_t counter);

// Now, in milliseconds since the Unix epoch.
std::int64_t CreationTime();

}  // namespace voq::internal::messages::group
