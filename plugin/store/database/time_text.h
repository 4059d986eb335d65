#pragma once
// The store's time texts. Creation times are whole Unix seconds throughout the store.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/util/stamp_time.h"

namespace voq::plugin::store::database {

// A message's creation time in whole seconds: milliseconds cut toward zero. A value below 10^11
// already counts seconds (the worker's message route fills seconds in): as milliseconds it would
// date the message in January 1970 and the time-to-live purge would drop it at once.
[[nodiscard]] std::int64_t CreatedSeconds(std::int64_t created);

// "2006-01-02 15:04:05+07:00" in local time: the text of the column "created", which sorts as
// time while the zone offset stays the same.
[[nodiscard]] std::string DatabaseTime(std::int64_t unix_seconds);
// Reads a "created" text back; none for a text that is no time.
[[nodiscard]] std::optional<std::int64_t> ParseDatabaseTime(std::string_view text);
// "2006-01-02 15:04:05 +0700 MST" in local time: a time in log lines.
[[nodiscard]] std::string LogTime(std::int64_t unix_seconds);
// "Jan _2 15:04:05" in local time; none gives the zero time's "Jan  1 00:00:00".
using internal::util::StampTime;

}  // namespace voq::plugin::store::database
