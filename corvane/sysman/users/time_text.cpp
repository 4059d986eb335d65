/*
 * Converts time stamps between system_clock and text. Both formatters split a time into UTC
 * calendar fields and nanoseconds and differ in separator, suffix and the unset time. The parser
 * moves a position through the text with ReadNumber and Expect, checks the ranges at the end and
 * turns the result back into UTC.
 */
#include "corvane/sysman/users/time_text.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace voq::corvane::sysman::users {
namespace {

// nanoseconds lies between 0 and 999999999, also for times before 1970.
struct Parts {
  std::tm calendar{};
  long nanoseconds = 0;
};

Parts Split(Time time) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  // floor and not a cast, which would round toward zero: a quarter second before 1970 becomes
  // second -1 plus 750000000 ns, printed as 23:59:59.75.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  Parts parts;
  parts.nanoseconds = static_cast<long>((since_epoch - seconds).count());
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  gmtime_r(&whole, &parts.calendar);
  return parts;
}

std::string Calendar(const std::tm& tm, char separator) {
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d%c%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                separator, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// The fraction with trailing zeros trimmed, or nothing for whole seconds.
std::string Fraction(long nanoseconds) {
  if (nanoseconds == 0) return "";
  char digits[16];
  // The leading zeros carry the value: 5000 ns becomes "000005000" and then ".000005".
  std::snprintf(digits, sizeof digits, "%09ld", nanoseconds);
  std::string text = std::string(".") + digits;
  while (text.back() == '0') text.pop_back();
  return text;
}

// Reads exactly width digits and moves the position past them; on failure the position stays.
bool ReadNumber(std::string_view text, std::size_t& at, std::size_t width, int& out) {
  if (at + width > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = text[at + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = out * 10 + (c - '0');
  }
  at += width;
  return true;
}

bool Expect(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

}  // namespace

std::string FormatDatabaseTime(Time time) {
  const Parts parts = Split(time);
  return Calendar(parts.calendar, ' ') + Fraction(parts.nanoseconds) + "+00:00";
}

std::string FormatRFC3339(Time time) {
  if (time == Time{}) return "0001-01-01T00:00:00Z";
  const Parts parts = Split(time);
  return Calendar(parts.calendar, 'T') + Fraction(parts.nanoseconds) + "Z";
}

std::optional<Time> ParseDatabaseTime(std::string_view text) {
  std::tm tm{};
  std::size_t at = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!ReadNumber(text, at, 4, year) || !Expect(text, at, '-') || !ReadNumber(text, at, 2, month) ||
      !Expect(text, at, '-') || !ReadNumber(text, at, 2, day)) {
    return std::nullopt;
  }
  if (at >= text.size() || (text[at] != ' ' && text[at] != 'T')) return std::nullopt;
  ++at;
  if (!ReadNumber(text, at, 2, hour) || !Expect(text, at, ':') || !ReadNumber(text, at, 2, minute) ||
      !Expect(text, at, ':') || !ReadNumber(text, at, 2, second)) {
    return std::nullopt;
  }
  long nanoseconds = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    int digits = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
      // Digits after the ninth are read but dropped, as they are finer than a nanosecond.
      if (digits < 9) {
        nanoseconds = nanoseconds * 10 + (text[at] - '0');
        ++digits;
      }
      ++at;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".12" gives 12 with two digits, then seven steps
    // make 120000000.
    for (; digits < 9; ++digits) nanoseconds *= 10;
  }
  // Text without a zone suffix is taken as UTC.
  long offset_seconds = 0;
  if (at < text.size()) {
    if (text[at] == 'Z') {
      ++at;
    } else if (text[at] == '+' || text[at] == '-') {
      const int sign = text[at] == '-' ? -1 : 1;
      ++at;
      int offset_hours = 0, offset_minutes = 0;
      if (!ReadNumber(text, at, 2, offset_hours) || !Expect(text, at, ':') ||
          !ReadNumber(text, at, 2, offset_minutes)) {
        return std::nullopt;
      }
      offset_seconds = sign * (offset_hours * 3600L + offset_minutes * 60L);
    } else {
      return std::nullopt;
    }
  }
  // Text left over after the zone is refused here too. Second 60 is let through, and timegm
  // carries it into the next minute.
  if (at != text.size() || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC whatever the local zone is. The offset is subtracted: 10:00 at
  // +02:00 is 08:00 UTC.
  const std::time_t utc = timegm(&tm) - offset_seconds;
  return Time{} +
         std::chrono::duration_cast<Time::duration>(std::chrono::seconds(utc) + std::chrono::nanoseconds(nanoseconds));
}

}  // namespace voq::corvane::sysman::users
