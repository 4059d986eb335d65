/*
 * Turns log calls into finished lines and hands them to standard output and, if configured, to a
 * syslog server. An Entry joins its fields and the message into one payload. The spdlog logger
 * passes that to its sinks, where LogFormat puts the level tag and, in debug mode, the time in
 * front. LogNew picks the level and the sinks from the settings when it is called, so a later
 * change of the settings does not reach loggers that already exist.
 */
#include "internal/util/log.h"

#include "internal/fatal/fatal.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "internal/util/settings.h"

namespace voq::internal::util {
namespace {

// Indexed by tm_mon, which counts from 0; a fixed table keeps the names English in any locale.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Entries carry their fields ahead of the message in the payload, already in line form, so the
// formatter and any copy (syslog) see the same text.
std::string Payload(const Entry::Fields& fields, std::string_view message) {
  std::string text;
  if (!fields.empty()) {
    // The field origin=remoted and the message "M" give " - [origin:remoted] - M". Without fields
    // the message follows the tag directly.
    text = " - ";
    for (const auto& [key, value] : fields) {
      text += "[";
      text += key;
      text += ":";
      text += value;
      text += "] - ";
    }
  }
  text.append(message);
  return text;
}

// Syslog counts downwards, with lower numbers more severe. As the facility is 0, this number is
// the whole priority: an error is sent as "<3>".
int SyslogSeverity(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return 7;
    case spdlog::level::info: return 6;
    case spdlog::level::warn: return 4;
    case spdlog::level::err: return 3;
    default: return 2;
  }
}

// Copies entries to a syslog server over UDP with the tag "cloud-app" (facility 0).
class SyslogUdpSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static std::shared_ptr<SyslogUdpSink> Open(const std::string& address, bool debug) {
    // The last colon separates the port, so "[::1]:514" splits into "[::1]" and "514".
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return nullptr;
    std::string host = address.substr(0, colon), port = address.substr(colon + 1);
    // getaddrinfo takes an IPv6 address without its brackets.
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return nullptr;
    // Only the first address found is tried. SOCK_CLOEXEC keeps the socket out of programs the
    // process starts.
    int fd = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Connecting a UDP socket only fixes its destination and sends nothing, so success here does
    // not show that a server is listening.
    if (fd < 0 || ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
      if (fd >= 0) ::close(fd);
      freeaddrinfo(found);
      return nullptr;
    }
    freeaddrinfo(found);
    auto sink = std::shared_ptr<SyslogUdpSink>(new SyslogUdpSink(fd));
    // LogNew adds this sink after the logger has handed out its formatter, so the sink must bring
    // its own.
    sink->set_formatter(std::make_unique<LogFormat>(debug));
    return sink;
  }
  ~SyslogUdpSink() override { ::close(fd_); }

 protected:
  // base_sink calls this with its mutex held, so formatter_ serves one thread at a time.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    char host[256] = "localhost";
    // The array is filled with zeros behind "localhost", and the last byte is never offered, so a
    // cut name still ends in a NUL.
    gethostname(host, sizeof host - 1);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &local);
    std::string datagram = gofmt::Sprintf("<%d>%s %s %s[%d]: ", SyslogSeverity(msg.level), stamp, host, "cloud-app",
                                          static_cast<int>(getpid()));
    datagram.append(line.data(), line.size());
    // Delivery is best effort, as with any syslog over UDP.
    [[maybe_unused]] auto sent = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
  }
  void flush_() override {}

 private:
  explicit SyslogUdpSink(int fd) : fd_(fd) {}
  int fd_;
};

spdlog::sink_ptr StdoutSink() {
  // One sink for every logger of the process, so lines never interleave.
  static spdlog::sink_ptr sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  return sink;
}

}  // namespace

std::string_view LevelTag(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "[TRACE]";
    case spdlog::level::debug: return "[DBUG]";
    case spdlog::level::info: return "[INFO]";
    case spdlog::level::warn: return "[WARN]";
    case spdlog::level::err: return "[ERRO]";
    case spdlog::level::critical: return "[FATAL]";
    default: return "[UNKNOWN]";
  }
}

void LogFormat::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  std::string_view tag = LevelTag(msg.level);
  dest.append(tag.data(), tag.data() + tag.size());
  if (Debug) {
    auto since_epoch = msg.time.time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    // What is left after the whole seconds: 12.345 s gives 345.
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
    std::time_t t = static_cast<std::time_t>(seconds.count());
    std::tm local{};
    localtime_r(&t, &local);
    std::string stamp = gofmt::Sprintf("%s %2d %02d:%02d:%02d.%03d", kMonths[local.tm_mon], local.tm_mday,
                                       local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
    dest.append(stamp.data(), stamp.data() + stamp.size());
  }
  dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
  dest.push_back('\n');
}

// spdlog clones a formatter to give each sink its own, so the copy has to carry the debug flag.
std::unique_ptr<spdlog::formatter> LogFormat::clone() const { return std::make_unique<LogFormat>(Debug); }

// Works on a copy, so the entry it is called on keeps its fields. A key that is already there gets
// the new value in its old place, which keeps the order of the fields in the line.
Entry Entry::WithField(std::string key, const gofmt::Arg& value) const {
  Fields fields = fields_;
  std::string text = gofmt::ToText(value);
  for (auto& field : fields) {
    if (field.first == key) {
      field.second = std::move(text);
      return Entry(logger_, std::move(fields));
    }
  }
  fields.emplace_back(std::move(key), std::move(text));
  return Entry(logger_, std::move(fields));
}

// An entry made by default has no logger and drops its lines.
bool Entry::enabled(spdlog::level::level_enum level) const { return logger_ && logger_->should_log(level); }

void Entry::Log(spdlog::level::level_enum level, std::string_view message) const {
  if (!enabled(level)) return;
  // Passed as a plain string view, so braces in a message are not read as a format.
  logger_->log(level, spdlog::string_view_t(Payload(fields_, message)));
  if (level >= spdlog::level::warn) logger_->flush();
}

void Entry::Fatal(std::string_view message) const {
  Log(spdlog::level::critical, message);
  // Flushed before the exit, so that the last line is not left in a buffer. The process ends even
  // when the entry has no logger.
  if (logger_) logger_->flush();
  fatal::Exit(1);
}

Entry LogNewWithSink(spdlog::sink_ptr sink, bool debug) {
  auto logger = std::make_shared<spdlog::logger>("agent", std::move(sink));
  // This sets the formatter on the sink itself. For the shared standard output sink, the logger
  // made last decides whether lines show the time.
  logger->set_formatter(std::make_unique<LogFormat>(debug));
  logger->set_level(debug ? spdlog::level::debug : spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  return Entry(std::move(logger));
}

Entry LogNew() {
  const CloudSetting& setting = GetCloudSetting();
  std::error_code ec;
  // The overload with an error code does not throw; a check that fails counts as no file.
  bool debug = setting.Debug || (!setting.DebugFilePath.empty() && std::filesystem::exists(setting.DebugFilePath, ec));
  Entry entry = LogNewWithSink(StdoutSink(), debug);
  if (!setting.RsyslogAddr.empty()) {
    if (auto syslog = SyslogUdpSink::Open(setting.RsyslogAddr, debug)) {
      // The list of sinks has no lock, so it is extended before the entry is handed out.
      entry.logger()->sinks().push_back(std::move(syslog));
    } else {
      entry.Error("Unable to connect to local syslog daemon");
    }
  }
  return entry;
}

}  // namespace voq::internal::util
