/*
 * Turns log calls into key=value lines and hands them to a sink or standard error. An Entry
 * carries its fields and a pointer to a logger, which must outlive it; Log tests the level before
 * Write formats the line. Formatting happens outside the lock, so the shared mutex covers just the
 * output.
 */
#include "corvane/pkg/orvanta/logger.h"

#include "internal/fatal/fatal.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "corvane/pkg/orvanta/defaults.h"

namespace voq::corvane::pkg::orvanta {
namespace {

// Shared by all loggers, so their lines do not mix. It is held while a sink runs, so a sink must
// not log through this library: the mutex is not recursive.
std::mutex g_write_mutex;

const char* LevelName(Level level) {
  switch (level) {
    case Level::Trace:
      return "trace";
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warning";
    case Level::Error:
      return "error";
    case Level::Fatal:
      return "fatal";
  }
  return "unknown";
}

// Values made only of these characters stay bare; anything else is quoted.
bool NeedsQuoting(std::string_view text) {
  for (const char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  // Empty text also ends here, so an empty value is written bare, as in "key=".
  return false;
}

void AppendPair(std::string& line, std::string_view key, std::string_view value) {
  if (!line.empty()) line += ' ';
  line += key;
  line += '=';
  line += NeedsQuoting(value) ? ::voq::internal::gofmt::Sprintf("%q", value) : std::string(value);
}

std::string Now() {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  // RFC 3339 writes the offset as +hh:mm, and UTC as Z.
  const long offset_minutes = local.tm_gmtoff / 60;
  // The sign is taken from the whole offset, because the hour alone can lose it: -30 minutes has
  // hour 0 and must still give "-00:30".
  if (offset_minutes == 0) return std::string(text) + "Z";
  char offset[48];
  std::snprintf(offset, sizeof offset, "%c%02ld:%02ld", offset_minutes < 0 ? '-' : '+', std::labs(offset_minutes) / 60,
                std::labs(offset_minutes) % 60);
  return std::string(text) + offset;
}

}  // namespace

// Works on a copy, so the entry it is called on keeps its fields; a key already present is
// overwritten.
Entry Entry::WithField(const std::string& key, const ::voq::internal::gofmt::Arg& value) const {
  auto fields = fields_;
  fields[key] = ::voq::internal::gofmt::ToText(value);
  return Entry(logger_, std::move(fields));
}

bool Entry::Enabled(Level level) const {
  return logger_->Enabled(level);
}

void Entry::Log(Level level, std::string_view message) const {
  if (logger_->Enabled(level)) logger_->Write(level, fields_, message);
}

// Skips the level test and writes before the exit, so the reason is out first.
void Entry::Fatal(std::string_view message) const {
  logger_->Write(Level::Fatal, fields_, message);
  voq::internal::fatal::Exit(1);
}

LibLogger::LibLogger(bool debug, Sink sink)
    : level_(debug ? Level::Debug : Level::Info), with_time_(debug), sink_(std::move(sink)) {}

std::string LibLogger::FormatLine(std::string_view time, Level level, const std::map<std::string, std::string>& fields,
                                  std::string_view message) {
  std::string line;
  if (!time.empty()) AppendPair(line, "time", time);
  AppendPair(line, "level", LevelName(level));
  AppendPair(line, "msg", message);
  for (const auto& [key, value] : fields) AppendPair(line, key, value);
  line += '\n';
  return line;
}

void LibLogger::Write(Level level, const std::map<std::string, std::string>& fields, std::string_view message) const {
  const std::string line = FormatLine(with_time_ ? Now() : std::string(), level, fields, message);
  std::lock_guard lock(g_write_mutex);
  if (sink_) {
    sink_(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

LibLogger& Logger() {
  // A replacement record that moves the debug marker must be set before this first call.
  static LibLogger logger(DebugMode());
  return logger;
}

bool DebugMode() {
  struct stat status {};
  return ::stat(CurrentDefaults()->debug_marker.c_str(), &status) == 0;
}

}  // namespace voq::corvane::pkg::orvanta
