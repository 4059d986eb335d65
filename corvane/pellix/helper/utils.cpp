/*
 * Turns clock times into UTC text; GetTimeStamp passes the current time through FormatTimeStamp,
 * so both give the same layout.
 */
#include "corvane/pellix/helper/utils.h"

#include <ctime>

namespace voq::corvane::pellix::helper {

std::string FormatTimeStamp(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  // A four-digit year gives 20 characters plus the terminator, well within 32.
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text, length);
}

std::string GetTimeStamp() {
  return FormatTimeStamp(GetUTCTime());
}

}  // namespace voq::corvane::pellix::helper
