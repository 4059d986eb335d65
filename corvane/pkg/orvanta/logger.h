#pragma once
// The platform client library's own process-wide logger: key=value text lines on standard error.
// Its level is decided once, by the first Logger() call: debug (with the full date and time in
// every line) when the platform's debug marker exists then, info (no time) otherwise.
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/gofmt/gofmt.h"

namespace voq::corvane::pkg::orvanta {

enum class Level { Trace, Debug, Info, Warn, Error, Fatal };

class LibLogger;

// A log entry with fields; each package of the library keeps one with its `origin`.
class Entry {
 public:
  explicit Entry(const LibLogger* logger, std::map<std::string, std::string> fields = {})
      : logger_(logger), fields_(std::move(fields)) {}

  [[nodiscard]] Entry WithField(const std::string& key, const ::voq::internal::gofmt::Arg& value) const;

  void Log(Level level, std::string_view message) const;
  void Debug(std::string_view message) const { Log(Level::Debug, message); }
  void Info(std::string_view message) const { Log(Level::Info, message); }
  void Warn(std::string_view message) const { Log(Level::Warn, message); }
  void Error(std::string_view message) const { Log(Level::Error, message); }
  // Logs and ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view message) const;

  template <class... Args>
  void Debugf(std::string_view format, const Args&... args) const {
    if (Enabled(Level::Debug)) Log(Level::Debug, ::voq::internal::gofmt::Sprintf(format, args...));
  }
  template <class... Args>
  void Infof(std::string_view format, const Args&... args) const {
    if (Enabled(Level::Info)) Log(Level::Info, ::voq::internal::gofmt::Sprintf(format, args...));
  }
  template <class... Args>
  void Warnf(std::string_view format, const Args&... args) const {
    Log(Level::Warn, ::voq::internal::gofmt::Sprintf(format, args...));
  }
  template <class... Args>
  void Errorf(std::string_view format, const Args&... args) const {
    Log(Level::Error, ::voq::internal::gofmt::Sprintf(format, args...));
  }

  [[nodiscard]] bool Enabled(Level level) const;
  [[nodiscard]] const std::map<std::string, std::string>& fields() const { return fields_; }

 private:
  const LibLogger* logger_;
  std::map<std::string, std::string> fields_;
};

class LibLogger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  // Without a sink, lines go to standard error.
  explicit LibLogger(bool debug, Sink sink = {});

  [[nodiscard]] Entry WithField(const std::string& key, const ::voq::internal::gofmt::Arg& value) const {
    return Entry(this).WithField(key, value);
  }
  [[nodiscard]] Level level() const { return level_; }
  [[nodiscard]] bool Enabled(Level level) const { return level >= level_; }

  // One line: `time` (debug mode only), `level`, `msg`, then the fields in key order.
  void Write(Level level, const std::map<std::string, std::string>& fields, std::string_view message) const;
  // The line as Write would emit it, for a given time text (empty: none).
  [[nodiscard]] static std::string FormatLine(std::string_view time, Level level,
                                              const std::map<std::string, std::string>& fields,
                                              std::string_view message);

 private:
  Level level_;
  bool with_time_;
  Sink sink_;
};

// The library's logger, made on first use.
LibLogger& Logger();

// True when the platform's debug marker exists now; looked at again on every call.
[[nodiscard]] bool DebugMode();

}  // namespace voq::corvane::pkg::orvanta
