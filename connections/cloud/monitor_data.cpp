/*
 * Formats a time by breaking it down in the local zone, then appending that zone's offset from
 * UTC.
 */
#include "connections/cloud/monitor_data.h"

#include <ctime>

#include "internal/gofmt/gofmt.h"

namespace voq::connections::cloud {

std::string FormatMonitorTime(const std::optional<TimePoint>& time) {
  if (!time) return "0001-01-01T00:00:00Z";
  const std::time_t seconds = std::chrono::system_clock::to_time_t(*time);
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return "0001-01-01T00:00:00Z";
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &local);
  // Seconds east of UTC at that moment, daylight saving included.
  const long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(text) + "Z";
  // The sign is written separately: -12600 becomes 12600, giving hours 3, minutes 30 and "-03:30".
  const long magnitude = offset < 0 ? -offset : offset;
  return std::string(text) + (offset < 0 ? "-" : "+") +
         internal::gofmt::Sprintf("%02d:%02d", magnitude / 3600, (magnitude % 3600) / 60);
}

}  // namespace voq::connections::cloud
