/*
 * Turns Unix seconds into the text kept in the database and the text shown in log lines, and reads
 * the former back. Both texts start from the same local calendar part and differ only in how the
 * zone offset and name follow it. Parsing is left to the users' time parser, whose result is cut
 * down to a whole second.
 */
#include "plugin/store/database/time_text.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "corvane/sysman/users/time_text.h"

namespace voq::plugin::store::database {
namespace {

constexpr std::int64_t kMillisecondsFrom = 100'000'000'000;

std::tm Local(std::int64_t unix_seconds) {
  const std::time_t seconds = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) ::gmtime_r(&seconds, &local);
  return local;
}

// The sign is split off first so that hours and minutes divide a positive number: -12600 gives
// "-03:30" with the colon and "-0330" without.
std::string Offset(long offset, bool colon) {
  const char sign = offset < 0 ? '-' : '+';
  const long magnitude = offset < 0 ? -offset : offset;
  char text[48];
  std::snprintf(text, sizeof text, colon ? "%c%02ld:%02ld" : "%c%02ld%02ld", sign, magnitude / 3600,
                (magnitude % 3600) / 60);
  return text;
}

std::string Calendar(const std::tm& tm) {
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

}  // namespace

// 1700000000 comes back as it is, 1700000000123 becomes 1700000000.
std::int64_t CreatedSeconds(std::int64_t created) {
  return created < kMillisecondsFrom ? created : created / 1000;
}

std::string DatabaseTime(std::int64_t unix_seconds) {
  const std::tm local = Local(unix_seconds);
  return Calendar(local) + Offset(local.tm_gmtoff, true);
}

std::optional<std::int64_t> ParseDatabaseTime(std::string_view text) {
  const auto time = corvane::sysman::users::ParseDatabaseTime(text);
  if (!time) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(time->time_since_epoch()).count();
}

std::string LogTime(std::int64_t unix_seconds) {
  const std::tm local = Local(unix_seconds);
  return Calendar(local) + " " + Offset(local.tm_gmtoff, false) + " " + (local.tm_zone ? local.tm_zone : "");
}

}  // namespace voq::plugin::store::database
