#include "pkg/voq/openvpn/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>

#include "internal/base/file_descriptor.h"
#include "internal/base/spawn_attributes.h"
#include "internal/base/text.h"
#include "internal/gofmt/gofmt.h"
#include "internal/plainlog/plainlog.h"
#include "internal/util/environment.h"
#include "pkg/voq/openvpn/places.h"

extern char** environ;

namespace voq::pkg::voq::openvpn {
namespace {

using internal::base::ErrnoText;
using internal::base::SpawnAttributes;
using internal::gofmt::Sprintf;

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

std::vector<std::string> SplitFields(std::string_view text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (at < text.size()) {
    while (at < text.size() && blank(text[at])) ++at;
    const std::size_t start = at;
    while (at < text.size() && !blank(text[at])) ++at;
    if (at > start) words.emplace_back(text.substr(start, at - start));
  }
  return words;
}

// The program's file as posix_spawnp finds it: as given when it holds a slash, else the first
// executable file of that name in PATH (the system's default path when PATH is unset). None when
// there is no such file. The caller holds the environment's lock.
std::optional<std::string> FindProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  const std::string_view folders = path != nullptr ? path : "/bin:/usr/bin";
  std::size_t at = 0;
  while (true) {
    const std::size_t colon = folders.find(':', at);
    std::string folder(folders.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
    if (folder.empty()) folder = ".";
    const std::string candidate = folder + "/" + program;
    struct stat status {};
    if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    at = colon + 1;
  }
}

// How a start failed, as the start pipe reports it: the errno of the exec (or of what comes before
// it) in the forked process (stage 0), or in the keeper's child (stage 1: the program behind it).
struct StartFailure {
  int stage = 0;
  int error = 0;
};
// The descriptor on which a keeper finds the start pipe (see cmd/vpnkeeper).
constexpr int kKeeperReport = 3;

// Starts the program with standard input from `input` and the outputs to `output` and `error`, and
// with a parent-death signal: posix_spawn has no way to set one, so this forks. Between the fork and
// the exec the child calls only async-signal-safe functions. The child starts as a spawned one does:
// an empty signal mask and every signal's default action. With `keeper`, the program is a keeper:
// it leads a new process group and gets the start pipe as descriptor 3, to report its own child's
// start. Returns the process id, or how the start failed.
std::expected<pid_t, StartFailure> ForkWithParentDeathSignal(const std::string& file, std::vector<char*>& argv,
                                                             int input, int output, int error, int signal,
                                                             bool keeper) {
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(StartFailure{.stage = 0, .error = errno});
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int failure = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(StartFailure{.stage = 0, .error = failure});
  }
  if (pid == 0) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number) ::sigaction(number, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int failure = 0;
    if (::prctl(PR_SET_PDEATHSIG, signal) != 0) {
      failure = errno;
    } else if (::getppid() != parent) {
      // The parent ended before the signal was armed: the child ends as the signal would end it.
      ::_exit(128 + signal);
    } else if (keeper && ::setpgid(0, 0) != 0) {
      failure = errno;
    } else if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
               ::dup2(error, STDERR_FILENO) < 0) {
      failure = errno;
    } else if (keeper && (report[1] == kKeeperReport ? ::fcntl(kKeeperReport, F_SETFD, 0)
                                                     : ::dup2(report[1], kKeeperReport)) < 0) {
      failure = errno;
    } else {
      ::execve(file.c_str(), argv.data(), environ);
      failure = errno;
    }
    const StartFailure failed{.stage = 0, .error = failure};
    (void)!::write(report[1], &failed, sizeof failed);
    ::_exit(127);
  }
  ::close(report[1]);
  StartFailure failure;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(failure);
  }
  return pid;
}

}  // namespace

ChildProcess::ChildProcess(pid_t pid, int output_fd, bool group, const internal::task::ContextPtr& context)
    : pid_(pid), output_fd_(output_fd), group_(group) {
  if (context) kill_hook_ = context->on_cancel([this] { Kill(); });
}

ChildProcess::~ChildProcess() {
  kill_hook_.reset();
  if (!waited_) {
    Kill();
    (void)Wait();
  }
  if (output_fd_ >= 0) ::close(output_fd_);
}

void ChildProcess::Kill() {
  std::lock_guard lock(mutex_);
  // While the leader is not reaped its id names the group, and no other process or group takes it.
  if (!ended_) ::kill(group_ ? -pid_ : pid_, SIGKILL);
}

void ChildProcess::Terminate() {
  Signal(SIGTERM);
}

void ChildProcess::Signal(int number) {
  std::lock_guard lock(mutex_);
  if (!ended_) ::kill(pid_, number);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ProcessOptions& options) {
  if (options.context && options.context->done()) return Fail(options.context->err());
  std::vector<std::string> words;
  words.reserve(options.args.size() + 1);
  words.push_back(options.program);
  words.insert(words.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  if (options.output != Output::Discard && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return Fail("pipe: " + ErrnoText(errno));
  }
  pid_t pid = 0;
  int spawned = 0;
  bool found = true;
  // The program whose start failed: the keeper's own, or the program's.
  std::string failed_program = options.program;
  const bool keeper = !options.keeper.empty() && options.parent_death_signal != 0;
  if (options.parent_death_signal != 0) {
    internal::base::FileDescriptor null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null.valid()) spawned = errno;
    const int output = options.output == Output::Discard ? null.get() : pipe_fds[1];
    const int error = options.output == Output::Combined ? pipe_fds[1] : null.get();
    // The child gets the environment: it may not change meanwhile.
    internal::util::EnvironmentReadLock environment;
    const std::optional<std::string> file = FindProgram(options.program);
    found = file.has_value();
    std::optional<std::string> keeper_file;
    if (found && keeper) {
      keeper_file = FindProgram(options.keeper);
      if (!keeper_file) {
        failed_program = options.keeper;
        spawned = ENOENT;
      }
    }
    if (found && spawned == 0) {
      // The keeper's words: its grace, then the program's file and its own words.
      std::vector<std::string> keeper_words;
      std::vector<char*> keeper_argv;
      if (keeper) {
        keeper_words = {options.keeper, std::to_string(options.keeper_grace.count()), *file};
        keeper_words.insert(keeper_words.end(), words.begin(), words.end());
        for (auto& word : keeper_words) keeper_argv.push_back(word.data());
        keeper_argv.push_back(nullptr);
      }
      auto started = ForkWithParentDeathSignal(keeper ? *keeper_file : *file, keeper ? keeper_argv : argv, null.get(),
                                               output, error, options.parent_death_signal, keeper);
      if (started) {
        pid = *started;
      } else {
        spawned = started.error().error;
        if (keeper && started.error().stage == 0) failed_program = options.keeper;
      }
    }
  } else {
    FileActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    switch (options.output) {
      case Output::Discard:
        posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        break;
      case Output::Combined:
        posix_spawn_file_actions_adddup2(actions.get(), pipe_fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(actions.get(), pipe_fds[1], STDERR_FILENO);
        break;
      case Output::StandardOnly:
        posix_spawn_file_actions_adddup2(actions.get(), pipe_fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        break;
    }
    SpawnAttributes attributes;
    // posix_spawnp reads PATH, and the child gets the environment: neither may change meanwhile.
    internal::util::EnvironmentReadLock environment;
    spawned = ::posix_spawnp(&pid, options.program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  }
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (!found || spawned != 0) {
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    if ((!found || spawned == ENOENT) && failed_program.find('/') == std::string::npos) {
      return Fail(Sprintf("exec: \"%s\": executable file not found in $PATH", failed_program));
    }
    return Fail("fork/exec " + failed_program + ": " + ErrnoText(spawned));
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, pipe_fds[0], keeper, options.context));
}

ProcessExit ChildProcess::Wait() {
  ProcessExit result;
  if (waited_) return result;
  if (output_fd_ >= 0) {
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(output_fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      result.output.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Wait for the end without reaping, so that a kill from the context can never reach another
  // process that took over the id.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  waited_ = true;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
    if (result.exit_code != 0) result.error = Error(Sprintf("exit status %d", result.exit_code));
  } else {
    result.exit_code = -1;
    const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.error =
        Error(signal == SIGKILL ? std::string("signal: killed") : "signal: " + std::string(::strsignal(signal)));
  }
  return result;
}

std::string BesideSelf(std::string_view name) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !self.is_absolute()) return std::string(name);
  return (self.parent_path() / name).string();
}

ProcessExit RunProcess(const ProcessOptions& options) {
  auto child = ChildProcess::Start(options);
  if (!child) return ProcessExit{.error = child.error(), .exit_code = -1, .output = {}};
  return (*child)->Wait();
}

CmdResult DoCmd(std::string_view prefix, std::string_view command_line, bool verbose) {
  const std::string star_prefix = "*" + std::string(prefix) + "*";
  if (verbose) internal::plainlog::Print(star_prefix + Sprintf("exec : %s", command_line));
  std::vector<std::string> words = SplitFields(command_line);
  if (words.empty()) {
    return CmdResult{.error = Error("exec: no command"), .output = {}, .exit_code = -1};
  }
  ProcessOptions options{.program = words.front(),
                         .args = std::vector<std::string>(words.begin() + 1, words.end()),
                         .output = Output::Combined,
                         .context = nullptr};
  ProcessExit exit = RunProcess(options);
  if (exit.error) {
    internal::plainlog::Print(Sprintf("exec error: %s\n", exit.output));
    return CmdResult{.error = exit.error, .output = std::move(exit.output), .exit_code = exit.exit_code};
  }
  if (verbose && !exit.output.empty())
    internal::plainlog::Print(star_prefix + Sprintf("exec output : \n%s\n", exit.output));
  return CmdResult{.error = std::nullopt, .output = std::move(exit.output), .exit_code = 0};
}

}  // namespace voq::pkg::voq::openvpn
