/*
 * Reads the system clock and issues strictly rising nanosecond values through one process-wide
 * atomic.
 */
#include "corvane/internal/utils/clock.h"

#include <algorithm>
#include <atomic>

namespace voq::corvane::internal::utils {

std::chrono::system_clock::time_point GetUTCTime() {
  return std::chrono::system_clock::now();
}

std::int64_t GetTimeStampUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(GetUTCTime().time_since_epoch()).count();
}

std::int64_t UniqueUnixNanos() {
  static std::atomic<std::int64_t> last{0};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(GetUTCTime().time_since_epoch()).count();
  std::int64_t previous = last.load();
  std::int64_t chosen = 0;
  // With last at 100, a clock at 90 gives 101. A failed exchange reloads previous, so the next
  // round goes above another thread's value.
  do {
    chosen = std::max(now, previous + 1);
  } while (!last.compare_exchange_weak(previous, chosen));
  return chosen;
}

}  // namespace voq::corvane::internal::utils
