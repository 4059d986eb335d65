#pragma once
// Time stamps as the account database keeps them and as the store's JSON shows them.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace voq::corvane::sysman::users {

using Time = std::chrono::system_clock::time_point;

// "2006-01-02 15:04:05.999999999+00:00" in UTC: the form that SQLite's date functions read and
// that the platform's other programs write into the same database.
[[nodiscard]] std::string FormatDatabaseTime(Time time);
// Reads "YYYY-MM-DD[ T]hh:mm:ss[.fraction][Z|+hh:mm|-hh:mm]"; nothing for any other text.
[[nodiscard]] std::optional<Time> ParseDatabaseTime(std::string_view text);
// RFC 3339 in UTC with as many fraction digits as needed; the zero Time prints as year 1, the
// way the platform's web clients expect an unset time.
[[nodiscard]] std::string FormatRFC3339(Time time);

}  // namespace voq::corvane::sysman::users
