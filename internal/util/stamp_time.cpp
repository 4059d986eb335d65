/*
 * Formats Unix seconds as a short local time, falling back to UTC when the local conversion fails
 * and to a fixed text when there is no time.
 */
#include "internal/util/stamp_time.h"

#include <cstdio>
#include <ctime>

namespace voq::internal::util {

std::string StampTime(const std::optional<std::int64_t>& unix_seconds) {
  if (!unix_seconds) return "Jan  1 00:00:00";
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = static_cast<std::time_t>(*unix_seconds);
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) ::gmtime_r(&seconds, &local);
  char text[32];
  // tm_mon counts from 0, so it indexes the table directly: month 0, day 5 at 9:03:07 gives "Jan
  // 5 09:03:07".
  std::snprintf(text, sizeof text, "%s %2d %02d:%02d:%02d", kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour,
                local.tm_min, local.tm_sec);
  return text;
}

}  // namespace voq::internal::util
