/*
 * Runs a proxy program as a child process, driven by tunnel notifications. An update stops the old
 * child, parses the notification, replaces the configuration file and starts a new child. Each
 * start leaves a future in `state_`; a waiting thread reaps the child and fulfils it, and stop
 * kills the child and waits on that future. `lock_` guards the process id, the future and the
 * thread handle.
 */
#include "connections/aws/tunneling.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "internal/base/spawn_attributes.h"
#include "internal/gofmt/gofmt.h"

extern char** environ;

namespace voq::connections::aws {
namespace {

std::string Errno(int code) { return std::generic_category().message(code); }

bool HasControlCharacter(std::string_view text) {
  // The bytes are taken as unsigned: as signed values, those of a non-ASCII UTF-8 character would
  // be negative and count as control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Writes the whole text to a temporary file beside `path` (owner-only from its creation), then
// renames it over `path`: a reader never sees half a configuration.
Result<> WriteOwnerOnly(const std::string& path, const std::string& text) {
  // The temporary file lies in the same directory, hence on the same file system, which rename
  // needs to swap the file in one step. mkstemp fills in the X's.
  std::string temporary = path + ".tmp-XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) return Fail(internal::gofmt::Sprintf("open %s: %s", path, Errno(errno)));
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close and unlink may overwrite errno.
      int error = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return Fail(internal::gofmt::Sprintf("write %s: %s", path, Errno(error)));
    }
    // A write may take only part of the text; the loop goes on from there.
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return Fail(internal::gofmt::Sprintf("write %s: %s", path, Errno(error)));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return Fail(internal::gofmt::Sprintf("rename %s: %s", path, Errno(error)));
  }
  return {};
}

}  // namespace

Result<tunnelingConf> ParseTunnelingConf(std::string_view text) {
  // With exceptions switched off, a text that is not JSON comes back as a discarded value.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return Fail("invalid tunnel notification: not JSON");
  if (!value.is_object()) return Fail("invalid tunnel notification: not an object");
  tunnelingConf conf;
  // A key that is absent or null leaves the field empty; one of another type is an error.
  auto text_at = [&](const char* key, std::string& out) -> Result<> {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return {};
    if (!it->is_string()) return Fail(internal::gofmt::Sprintf("invalid tunnel notification: %s is not a text", key));
    out = it->get<std::string>();
    return {};
  };
  for (auto [key, out] : {std::pair{"clientAccessToken", &conf.ClientAccessToken},
                          std::pair{"clientMode", &conf.ClientMode}, std::pair{"region", &conf.Region}}) {
    if (auto read = text_at(key, *out); !read) return std::unexpected(read.error());
  }
  if (auto it = value.find("services"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("invalid tunnel notification: services is not a list");
    for (const auto& service : *it) {
      if (!service.is_string()) return Fail("invalid tunnel notification: services is not a list of texts");
      conf.Services.push_back(service.get<std::string>());
    }
  }
  if (HasControlCharacter(conf.Region) || HasControlCharacter(conf.ClientAccessToken)) {
    return Fail("invalid tunnel notification: control character in region or access token");
  }
  return conf;
}

tunneling::tunneling(internal::util::Entry log, std::string tunnel_path, std::string program)
    : log_(std::move(log)), program_(std::move(program)), tunnelPath_(std::move(tunnel_path)) {}

// Without the stop, destroying `waiter_` would block until the proxy ended by itself.
tunneling::~tunneling() { (void)stop(); }

pid_t tunneling::running_pid() {
  std::lock_guard guard(lock_);
  return pid_;
}

// Call it only after a stop. It replaces `state_` and `waiter_`, and assigning a jthread first
// joins the old thread, which lasts as long as the old proxy.
Result<> tunneling::start() {
  std::lock_guard guard(lock_);
  log_.Info("[tunneling] starting...");
  std::vector<std::string> args = {program_, "--config", tunnelPath_};
  std::vector<char*> argv;
  // The pointers lead into `args`, which must stay unchanged until the spawn.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The proxy's output goes nowhere: nothing reads it.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  internal::base::SpawnAttributes attributes;
  // The error comes back as the return value, not in errno, and `pid` counts only when that is 0.
  int spawned = posix_spawnp(&pid, program_.c_str(), &actions, attributes.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  log_.Info(internal::gofmt::Sprintf("[tunneling] running, arg:%v", std::vector<std::string>(args.begin() + 1, args.end())));

  std::promise<int> exit_result;
  state_ = exit_result.get_future();
  if (spawned != 0) {
    // As with a program that exits at once: the waiting task reports it.
    log_.Info("[tunneling] localproxy exit");
    // Makes the future ready at once, so a later stop does not wait; `pid_` is still 0, so it
    // sends no signal either.
    exit_result.set_value(-1);
    return {};
  }
  pid_ = pid;
  // The thread must not take `lock_`: stop holds it while waiting for this result, and both would
  // hang. It therefore works on its own copy of the pid.
  waiter_ = std::jthread([this, pid, result = std::move(exit_result)]() mutable {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.set_value(status);
    log_.Info("[tunneling] localproxy exit");
  });
  return {};
}

Result<> tunneling::stop() {
  std::lock_guard guard(lock_);
  return stop_locked();
}

// The caller must hold `lock_`. Without a start since the last stop there is no future, and the
// call returns without logging.
Result<> tunneling::stop_locked() {
  if (!state_) return {};
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  if (state_->wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
    log_.Info("[tunneling] exit success");
  } else {
    log_.Warn("[tunneling] exit force");
    state_->wait();
    log_.Info("[tunneling] exit force success");
  }
  // The result is set before the thread's last log line, so the thread may still be using `log_`
  // here.
  if (waiter_.joinable()) waiter_.join();
  state_.reset();
  pid_ = 0;
  return {};
}

// The stop comes before the parsing, so a refused notification leaves no proxy running and the old
// file untouched. A failed parse or write is returned; a failed start is only logged.
Result<> tunneling::update(std::string_view notification) {
  if (auto stopped = stop(); !stopped) log_.Error("[tunneling] stop failed, error:" + stopped.error().message());
  auto conf = ParseTunnelingConf(notification);
  if (!conf) return std::unexpected(conf.error());
  std::string text = internal::gofmt::Sprintf("region = %s\n", conf->Region) + "destination-app = 127.0.0.1:22\n" +
                     internal::gofmt::Sprintf("access-token = %s", conf->ClientAccessToken);
  if (auto written = WriteOwnerOnly(tunnelPath_, text); !written) return written;
  if (auto started = start(); !started) log_.Error("[tunneling] start failed, error:" + started.error().message());
  return {};
}

}  // namespace voq::connections::aws
