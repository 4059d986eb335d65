/*
 * Starts and tracks child processes, and offers tests small helpers for ports, CPU time, folders
 * and files. RunCommand spawns a tool, drains its output and then collects its status.
 * ChildProcess forks by hand because the child has to set its death signal and process group
 * before exec. Once a child is reaped its pid may pass to another process, so the methods that
 * send signals check reaped_ first. That flag and stopped_ have no lock: use a ChildProcess from
 * one thread at a time.
 */
#include "testing/mosquitto/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "internal/base/file.h"

extern char** environ;

namespace voq::testing::mosquitto {
namespace {

// The pointers lead into the caller's strings, so argv must outlive the result and stay unchanged.
// exec needs the null at the end.
std::vector<char*> Argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& arg : argv) out.push_back(const_cast<char*>(arg.c_str()));
  out.push_back(nullptr);
  return out;
}

// The file that execvp would run for name, found before any fork.
std::string FindProgram(const std::string& name) {
  // A name with a slash is not searched for or checked here; if it does not exist, exec fails
  // later.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  const std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  std::size_t start = 0;
  // The comparison is <= so that an empty last entry counts: "/bin:" yields "/bin" and then "",
  // which stands for the current folder.
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = folders.substr(start, end - start);
    const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

int WaitStatus(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child killed by a signal has no exit status and gives -1, like a failed wait.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv) {
  CommandResult result;
  int pipe_fds[2];
  // Close-on-exec keeps the pipe out of children that other threads start meanwhile; a stray copy
  // of the write end would hold back the end of the output. The dup2 copies on 1 and 2 do not
  // carry the flag.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  auto args = Argv(argv);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held its own write end, the read below would never see the end of the
  // output.
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    result.output = "cannot start " + argv[0];
    return result;
  }
  char buffer[4096];
  // Drained before waiting: a child that fills the pipe blocks until someone reads, so waiting
  // first could hang both sides.
  while (true) {
    ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      result.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipe_fds[0]);
  result.exit_status = WaitStatus(pid);
  return result;
}

std::string RunOrThrow(const std::vector<std::string>& argv) {
  CommandResult result = RunCommand(argv);
  if (result.exit_status != 0) {
    std::string line;
    for (const auto& arg : argv) line += arg + " ";
    throw std::runtime_error("command failed: " + line + "\n" + result.output);
  }
  return result.output;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& output_file) {
  // Everything the child uses is made before fork: after it, the child of a threaded process may
  // only make async-signal-safe calls.
  const std::string program = FindProgram(argv.at(0));
  auto args = Argv(argv);
  const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Appending keeps what earlier children wrote to the same file.
  const int output = open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // Closed by a successful exec; the child's errno comes through it otherwise.
  int started[2] = {-1, -1};
  const pid_t owner = getpid();
  const auto close_all = [&] {
    for (int fd : {input, output, started[0], started[1]}) {
      if (fd >= 0) close(fd);
    }
  };
  // fork comes last in the chain, so it happens only when all the rest is in place.
  if (input < 0 || output < 0 || program.empty() || pipe2(started, O_CLOEXEC) != 0 || (pid_ = fork()) < 0) {
    close_all();
    throw std::runtime_error("cannot start " + argv[0]);
  }
  // The child's steps are chained, and the first to fail skips the exec. The parent is compared
  // after prctl because an owner that ended before that call would trigger no death signal.
  if (pid_ == 0) {
    // Killed when its owner ends, however it ends: an aborted or killed test leaves no server
    // behind. (The signal follows the thread that started it.)
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == owner && setpgid(0, 0) == 0 && dup2(input, 0) >= 0 &&
        dup2(output, 1) >= 0 && dup2(output, 2) >= 0) {
      execve(program.c_str(), args.data(), environ);
    }
    // Saved at once, since the write may change errno.
    const int error_number = errno;
    (void)!write(started[1], &error_number, sizeof error_number);
    // Not exit: that would run the exit handlers and flush the stdio buffers copied from the
    // parent.
    _exit(127);
  }
  close(started[1]);
  // Tells close_all that this end is gone; closing the number twice could hit a descriptor another
  // thread has just opened.
  started[1] = -1;
  int error_number = 0;
  ssize_t got = -1;
  // Blocks until the child has passed exec or failed: 0 bytes mean exec closed the pipe, anything
  // read is the child's errno.
  while ((got = read(started[0], &error_number, sizeof error_number)) < 0 && errno == EINTR) {
  }
  close_all();
  if (got != 0) {
    // The destructor does not run after a throw here, so the failed child is reaped now and leaves
    // no zombie.
    WaitStatus(pid_);
    reaped_ = true;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error_number));
  }
}

ChildProcess::~ChildProcess() {
  if (Running()) Signal(SIGKILL);
}

bool ChildProcess::Running() {
  if (reaped_) return false;
  int status = 0;
  // WNOHANG gives 0 while the child lives. A frozen child counts as running too, as stops are not
  // asked for. ECHILD means it was already reaped elsewhere.
  pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == pid_ || (done < 0 && errno == ECHILD)) {
    reaped_ = true;
    return false;
  }
  return true;
}

void ChildProcess::Signal(int signal_number) {
  if (reaped_) return;
  kill(pid_, signal_number);
  // Waits without a limit, so pass only signals that end the child; Send is for the others.
  WaitStatus(pid_);
  reaped_ = true;
}

void ChildProcess::Send(int signal_number) {
  if (!reaped_) kill(pid_, signal_number);
}

bool ChildProcess::Stop() {
  if (reaped_) return false;
  if (stopped_) return true;
  kill(pid_, SIGSTOP);
  int status = 0;
  pid_t done = -1;
  // With WUNTRACED the wait also returns when the child stops, not only when it ends.
  while ((done = waitpid(pid_, &status, WUNTRACED)) < 0 && errno == EINTR) {
  }
  if (done == pid_ && WIFSTOPPED(status)) return stopped_ = true;
  // Any other outcome means the child ended and this wait collected it.
  reaped_ = true;
  return false;
}

bool ChildProcess::Continue() {
  if (reaped_) return false;
  // Without a stop there is no change to wait for, and the wait below would hang. Only Stop sets
  // stopped_, so after a SIGSTOP through Send this returns true without waking the child.
  if (!stopped_) return true;
  kill(pid_, SIGCONT);
  int status = 0;
  pid_t done = -1;
  while ((done = waitpid(pid_, &status, WCONTINUED)) < 0 && errno == EINTR) {
  }
  stopped_ = false;
  if (done == pid_ && WIFCONTINUED(status)) return true;
  reaped_ = true;
  return false;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for an unused one. It is free again once the socket closes, so another
  // process can take it before the caller does; Broker tries again for that reason.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

long ThreadTicks(const std::string& thread_name) {
  long ticks = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    // A thread that ended since the listing has no files left: it counts as nothing.
    auto name = internal::base::ReadFile((task.path() / "comm").string());
    // The comm file ends with a newline. Linux keeps at most 15 characters of a thread name, so a
    // longer thread_name matches nothing.
    if (!name || *name != thread_name + "\n") continue;
    auto stat = internal::base::ReadFile((task.path() / "stat").string());
    if (!stat) continue;
    // The name may hold blanks: fields count from its closing parenthesis. utime and stime are the
    // 14th and 15th; the state, the 3rd, is the first after the name.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat->substr(close + 1));
    std::string field;
    // Fields 3 to 13 are read only to step over them. With utime 7 and stime 3 a thread adds 10,
    // and threads that share the name are summed.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
      if (index >= 14) ticks += std::stol(field);
    }
  }
  return ticks;
}

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X in place, so pattern holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code form does not throw on a file system error, which must not leave a destructor;
  // what cannot be removed stays behind.
  std::filesystem::remove_all(path_, ec);
}

void WriteWholeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  // A failed open leaves the stream in a failed state as well, so this one check covers opening
  // and writing.
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace voq::testing::mosquitto
