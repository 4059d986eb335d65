#pragma once
// The short time text of the monitor reports: "Jan _2 15:04:05" in local time.
#include <cstdint>
#include <optional>
#include <string>

namespace voq::internal::util {

// "Jan _2 15:04:05" (the day padded with a blank) in local time; none gives the text of a time
// that never was set, "Jan  1 00:00:00".
[[nodiscard]] std::string StampTime(const std::optional<std::int64_t>& unix_seconds);

}  // namespace voq::internal::util
