/*
 * Reads a time text from left to right with one shared position, which the helpers move only on
 * success. The date and time come first, then an optional fraction, then a required zone. Calendar
 * and clock ranges are checked after that, and only then are the parts added up to a UTC time. A
 * second function cuts such a time to whole seconds for record stamps.
 */
#include "internal/messages/timetext/rfc3339.h"

#include <cstdint>

namespace voq::internal::messages::timetext {
namespace {

bool ReadDigits(std::string_view text, std::size_t& at, int count, int& out) {
  // Checked up front, so the loop can index without a bound test. On failure at and out are both
  // left as they were.
  if (at + static_cast<std::size_t>(count) > text.size()) return false;
  int value = 0;
  for (int i = 0; i < count; ++i) {
    const char c = text[at + static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  at += static_cast<std::size_t>(count);
  out = value;
  return true;
}

bool Expect(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

// By this rule 2000 is a leap year and 1900 is not.
bool LeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// month indexes the table and must be 1 to 12; ParseRFC3339 tests that before it calls.
int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && LeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<Time> ParseRFC3339(std::string_view text) {
  std::size_t at = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!ReadDigits(text, at, 4, year) || !Expect(text, at, '-') || !ReadDigits(text, at, 2, month) ||
      !Expect(text, at, '-') || !ReadDigits(text, at, 2, day) || !Expect(text, at, 'T') ||
      !ReadDigits(text, at, 2, hour) || !Expect(text, at, ':') || !ReadDigits(text, at, 2, minute) ||
      !Expect(text, at, ':') || !ReadDigits(text, at, 2, second)) {
    return std::nullopt;
  }
  std::int64_t nanoseconds = 0;
  if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
    ++at;
    int digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits after the ninth are passed over, so the fraction is cut, not rounded.
      if (digits < 9) {
        nanoseconds = nanoseconds * 10 + (text[at] - '0');
        ++digits;
      }
      ++at;
    }
    if (digits == 0) return std::nullopt;
    // Scales to nanoseconds: ".5" leaves 5 after one digit, and eight more factors of ten make
    // 500000000.
    for (; digits < 9; ++digits) nanoseconds *= 10;
  }
  std::int64_t offset_seconds = 0;
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at] == '-' ? -1 : 1;
    ++at;
    int offset_hours = 0, offset_minutes = 0;
    if (!ReadDigits(text, at, 2, offset_hours) || !Expect(text, at, ':') || !ReadDigits(text, at, 2, offset_minutes) ||
        offset_hours > 23 || offset_minutes > 59) {
      return std::nullopt;
    }
    // The sign covers hours and minutes together: -01:30 gives -5400.
    offset_seconds = sign * (offset_hours * 3600 + offset_minutes * 60);
  } else {
    return std::nullopt;
  }
  // Anything left after the zone is refused here. The month tests must stay ahead of DaysIn, which
  // would otherwise read outside its table.
  if (at != text.size() || month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  const std::chrono::sys_days date =
      std::chrono::year_month_day(std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day)));
  // Subtracting the offset gives UTC: 20:43:20-01:30 gains 5400 seconds and becomes 22:13:20.
  const auto since_epoch = date.time_since_epoch() + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                           std::chrono::seconds(second) - std::chrono::seconds(offset_seconds) +
                           std::chrono::nanoseconds(nanoseconds);
  return Time(std::chrono::duration_cast<Time::duration>(since_epoch));
}

// 1700000000.999 seconds gives 1700000000000000.
std::uint64_t WholeSecondsMicros(Time time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  // Times before the epoch have no form in an unsigned stamp.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds) * 1'000'000u;
}

}  // namespace voq::internal::messages::timetext
