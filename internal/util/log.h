#pragma once
// The agent's levelled logger. Every component holds an entry with its `origin` field and writes
// lines like "[INFO] - [origin:remoted] - started" to standard output.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The formatter's interface and the levels only: spdlog/logger.h (with its sinks and registry) is
// heavy, and most of the code that logs never touches the logger itself. Code that does includes it.
#include <spdlog/formatter.h>

#include "internal/gofmt/gofmt.h"

namespace spdlog {
class logger;
}  // namespace spdlog

namespace voq::internal::util {

// The line formatter: level tag, the time in debug mode, the fields, the message.
class LogFormat : public spdlog::formatter {
 public:
  explicit LogFormat(bool debug) : Debug(debug) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  [[nodiscard]] std::unique_ptr<spdlog::formatter> clone() const override;

  bool Debug;
};

// The level tag of a line: "[DBUG]", "[WARN]", "[ERRO]", otherwise the upper-case level name.
std::string_view LevelTag(spdlog::level::level_enum level);

// A logger with fields. Copies are cheap and share the underlying logger.
class Entry {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  Entry() = default;
  Entry(std::shared_ptr<spdlog::logger> logger, Fields fields = {})
      : logger_(std::move(logger)), fields_(std::move(fields)) {}

  [[nodiscard]] Entry WithField(std::string key, const gofmt::Arg& value) const;

  void Log(spdlog::level::level_enum level, std::string_view message) const;
  void Debug(std::string_view message) const { Log(spdlog::level::debug, message); }
  void Info(std::string_view message) const { Log(spdlog::level::info, message); }
  void Warn(std::string_view message) const { Log(spdlog::level::warn, message); }
  void Error(std::string_view message) const { Log(spdlog::level::err, message); }
  // Logs and ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view message) const;

  template <class... Args>
  void Debugf(std::string_view format, const Args&... args) const {
    if (enabled(spdlog::level::debug)) Log(spdlog::level::debug, gofmt::Sprintf(format, args...));
  }
  template <class... Args>
  void Infof(std::string_view format, const Args&... args) const {
    if (enabled(spdlog::level::info)) Log(spdlog::level::info, gofmt::Sprintf(format, args...));
  }
  template <class... Args>
  void Warnf(std::string_view format, const Args&... args) const {
    Log(spdlog::level::warn, gofmt::Sprintf(format, args...));
  }
  template <class... Args>
  void Errorf(std::string_view format, const Args&... args) const {
    Log(spdlog::level::err, gofmt::Sprintf(format, args...));
  }
  template <class... Args>
  [[noreturn]] void Fatalf(std::string_view format, const Args&... args) const {
    Fatal(gofmt::Sprintf(format, args...));
  }

  [[nodiscard]] bool enabled(spdlog::level::level_enum level) const;
  [[nodiscard]] const Fields& fields() const { return fields_; }
  [[nodiscard]] const std::shared_ptr<spdlog::logger>& logger() const { return logger_; }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  Fields fields_;
};

// A new logger on standard output, at debug level when the settings' debug flag is set or the
// settings' debug file exists, with a copy to syslog over UDP when the settings name a target.
Entry LogNew();

// The same logger writing to the given sink instead (tests read the lines back).
Entry LogNewWithSink(spdlog::sink_ptr sink, bool debug);

}  // namespace voq::internal::util
