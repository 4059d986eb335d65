#include "pkg/voq/openvpn/leftover.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/file_descriptor.h"

namespace voq::pkg::voq::openvpn {
namespace {

using internal::base::FileDescriptor;

// openvpn takes a SIGTERM while it waits to tell its server that it leaves as the order to end at
// once, its clean-up included (as the client's own stop does).
constexpr auto kLeftoverTerminateInterval = std::chrono::seconds(1);
// After a SIGKILL the kernel ends the process at once; this only bounds the wait for it.
constexpr auto kKillWait = std::chrono::seconds(5);
// A pid file holds a number; a command line of openvpn's is a few hundred bytes.
constexpr std::size_t kPidFileLimit = 64;
constexpr std::size_t kCommandLineLimit = 64 * 1024;
constexpr std::size_t kStatusLimit = 8 * 1024;

// Debian 12's C library declares the pidfd calls without C linkage for C++: the system calls
// themselves.
int PidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
void PidfdSignal(int pidfd, int signal) {
  ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
}

std::string ReadSome(const std::string& path, std::size_t limit) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.valid()) return {};
  std::string text(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    const ssize_t got = ::read(file.get(), text.data() + filled, limit - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  text.resize(filled);
  return text;
}

std::optional<pid_t> ReadPid(const std::string& pid_file) {
  const std::string content = ReadSome(pid_file, kPidFileLimit);
  std::string_view text = content;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || end != text.data() + text.size() || pid <= 1) return std::nullopt;
  return pid;
}

// What openvpn (by the name the kernel keeps for it) runs on: the value of its "--config"; none for
// another program or an openvpn without one.
std::optional<std::string> ConfigOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  if (ReadSome(proc + "/comm", 64) != "openvpn\n") return std::nullopt;
  const std::string line = ReadSome(proc + "/cmdline", kCommandLineLimit);
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t end = std::min(line.find('\0', at), line.size());
    words.emplace_back(std::string_view(line).substr(at, end - at));
    at = end + 1;
  }
  for (std::size_t index = 0; index + 1 < words.size(); ++index) {
    if (words[index] == "--config") return std::string(words[index + 1]);
  }
  return std::nullopt;
}

// The real and the effective user of the process (the first two numbers of the "Uid:" line); none
// when they cannot be read.
std::optional<std::pair<uid_t, uid_t>> UsersOf(pid_t pid) {
  const std::string status = ReadSome("/proc/" + std::to_string(pid) + "/status", kStatusLimit);
  const std::size_t line = status.find("\nUid:");
  if (line == std::string::npos) return std::nullopt;
  const char* at = status.c_str() + line + 5;
  const char* const end = status.c_str() + status.size();
  uid_t ids[2] = {0, 0};
  for (uid_t& id : ids) {
    while (at < end && (*at == ' ' || *at == '\t')) ++at;
    const auto [next, error] = std::from_chars(at, end, id);
    if (error != std::errc()) return std::nullopt;
    at = next;
  }
  return std::make_pair(ids[0], ids[1]);
}

// Waits until the process has ended; false when the time ran out first.
bool Ended(const FileDescriptor& process, std::chrono::milliseconds limit) {
  pollfd entry{.fd = process.get(), .events = POLLIN, .revents = 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool LeftoverConfigs::Matches(std::string_view config) const {
  for (const auto& copy : copies) {
    if (config == copy) return true;
  }
  if (profile_folder.empty() || !config.starts_with(profile_folder + "/")) return false;
  const std::string_view name = config.substr(profile_folder.size() + 1);
  return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

std::optional<LeftoverEnd> EndLeftOpenvpn(const std::string& pid_file, const LeftoverConfigs& configs,
                                          std::chrono::milliseconds grace) {
  const std::optional<pid_t> pid = ReadPid(pid_file);
  if (!pid) return std::nullopt;
  // The handle holds on to this one process: once it is taken, what is read of the id and every
  // signal concern it, or (when it has ended meanwhile) nothing at all.
  FileDescriptor process(PidfdOpen(*pid));
  if (!process.valid()) return std::nullopt;
  const std::optional<std::string> config = ConfigOf(*pid);
  const auto users = UsersOf(*pid);
  if (!config || !configs.Matches(*config) || !users || Ended(process, std::chrono::milliseconds(0))) {
    return std::nullopt;
  }
  // Root's (the daemon's own user's) as a user and as an actor.
  const uid_t own = ::geteuid();
  if (users->first != own || users->second != own) {
    return LeftoverEnd{
        .pid = *pid, .config = *config, .other_user = users->first != own ? users->first : users->second};
  }

  LeftoverEnd ended{.pid = *pid, .config = *config};
  const auto deadline = std::chrono::steady_clock::now() + grace;
  bool gone = false;
  while (!gone) {
    PidfdSignal(process.get(), SIGTERM);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    gone = Ended(process, std::min<std::chrono::milliseconds>(left, kLeftoverTerminateInterval));
  }
  if (!gone) {
    ended.killed = true;
    PidfdSignal(process.get(), SIGKILL);
    (void)Ended(process, kKillWait);
  }
  ::unlink(pid_file.c_str());
  return ended;
}

}  // namespace voq::pkg::voq::openvpn
