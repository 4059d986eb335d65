#pragma once
// The tag hub's clock readings. Tag values carry microseconds since the Unix epoch.
#include <chrono>
#include <cstdint>

namespace voq::corvane::internal::utils {

// The current time; the system clock counts from the Unix epoch in UTC.
[[nodiscard]] std::chrono::system_clock::time_point GetUTCTime();
// The current time in microseconds since the Unix epoch.
[[nodiscard]] std::int64_t GetTimeStampUs();
// The current time in nanoseconds since the Unix epoch, strictly above every value it returned
// before in this process: ids made from it stay unique when two are made within one nanosecond.
[[nodiscard]] std::int64_t UniqueUnixNanos();

}  // namespace voq::corvane::internal::utils
