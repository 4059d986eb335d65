#pragma once
// RFC 3339 time texts as the platform's audit events and the connections' monitor reports carry
// them: "2006-01-02T15:04:05Z" or with a zone offset ("+08:00"), an optional fraction of seconds
// after the seconds.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace voq::internal::messages::timetext {

using Time = std::chrono::system_clock::time_point;

// The time of the text; nothing for a text in any other form or with a field out of range (a 31st
// of April, a 25th hour, a leap second).
[[nodiscard]] std::optional<Time> ParseRFC3339(std::string_view text);

// Whole seconds since the Unix epoch (rounded down) times 1,000,000: the time stamp form of the
// inputs' tag records.
[[nodiscard]] std::uint64_t WholeSecondsMicros(Time time);

}  // namespace voq::internal::messages::timetext
