#pragma once
// The last events of a cloud connection, as its monitor report shows them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace voq::connections::cloud {

using TimePoint = std::chrono::system_clock::time_point;

struct MonitorData {
  std::optional<TimePoint> LatestConnectedTime;
  std::optional<TimePoint> LatestDisconnectedTime;  // kept, not reported
  std::optional<TimePoint> LatestDesiredTime;
  std::optional<TimePoint> LatestReportedTime;
  std::string LatestReportedState;  // "sending", "success", "failed"; empty at the start
  std::optional<TimePoint> LatestCommandTime;
  std::int64_t LatestCommandCode = 0;
  std::optional<TimePoint> LatestMsgSendTime;
  std::string LatestMsgState;  // "sending", "success", "failed"
  std::int64_t LatestMsgSize = 0;
};

// RFC 3339 with whole seconds in the local time zone ("2025-03-05T14:30:00+08:00", "Z" for UTC);
// a time never set is "0001-01-01T00:00:00Z".
std::string FormatMonitorTime(const std::optional<TimePoint>& time);

}  // namespace voq::connections::cloud
