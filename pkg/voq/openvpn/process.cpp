#include "pkg/voq/openvpn/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/spawn_attributes.h"
#include "internal/base/text.h"
#include "internal/gofmt/gofmt.h"
#include "internal/plainlog/plainlog.h"
#include "internal/util/environment.h"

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

}  // namespace

ChildProcess::ChildProcess(pid_t pid, int output_fd, const internal::task::ContextPtr& context)
    : pid_(pid), output_fd_(output_fd) {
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
  Signal(SIGKILL);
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
  pid_t pid = 0;
  int spawned = 0;
  {
    // posix_spawnp reads PATH, and the child gets the environment: neither may change meanwhile.
    internal::util::EnvironmentReadLock environment;
    spawned = ::posix_spawnp(&pid, options.program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  }
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (spawned != 0) {
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    if (spawned == ENOENT && options.program.find('/') == std::string::npos) {
      return Fail(Sprintf("exec: \"%s\": executable file not found in $PATH", options.program));
    }
    return Fail("fork/exec " + options.program + ": " + ErrnoText(spawned));
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, pipe_fds[0], options.context));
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
