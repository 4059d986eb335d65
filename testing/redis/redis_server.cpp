/*
 * Runs redis-server as a direct child through fork and execv and controls it with signals. Start
 * prepares all strings before the fork, then polls until the child answers PING or has exited.
 * pid_ holds the state the methods share: positive while there is a child to signal and reap, -1
 * otherwise. Stop and Start can alternate, as the folder and socket path last as long as the
 * object.
 */
#include "testing/redis/redis_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "internal/base/file.h"
#include "testing/redis/redis_client.h"

namespace voq::testing::redis {
namespace {

// The program's full path, found before fork: the child may only make async-signal-safe calls.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  dirs += ":/usr/sbin:/sbin";
  std::size_t start = 0;
  // Empty entries are skipped: "/a::/b" tries /a, then /b. The sbin folders come last, so a match
  // on PATH wins.
  while (start <= dirs.size()) {
    const std::size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  throw std::runtime_error(name + " is not installed (scripts/install-deps)");
}

// Connects anew at each call. Until the server listens the connection fails, and that exception
// simply means not yet.
bool Answers(const std::string& socket) {
  try {
    RedisClient client(socket);
    return client.Run({"PING"}).str == "PONG";
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// The folder is declared before the path, so it exists when the path is built from it.
RedisServer::RedisServer(bool start) : socket_((dir_.path() / "redis.sock").string()) {
  if (start) Start();
}

RedisServer::~RedisServer() {
  Stop();
}

void RedisServer::Start() {
  if (running()) return;
  const std::string program = FindProgram("redis-server");
  const std::string log = (dir_.path() / "redis.log").string();
  // Only the Unix socket, nothing written to disk.
  const std::pair<std::string, std::string> options[] = {
      {"--port", "0"},        {"--unixsocket", socket_},       {"--unixsocketperm", "700"}, {"--save", ""},
      {"--appendonly", "no"}, {"--dir", dir_.path().string()}, {"--daemonize", "no"},
  };
  std::vector<std::string> args = {program};
  for (const auto& [name, value] : options) {
    args.push_back(name);
    args.push_back(value);
  }
  // These pointers refer to the strings in args, which must stay unchanged until execv. Building
  // the array here spares the child any allocation.
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // Taken before the fork so the child can compare: if the parent died before prctl took effect,
  // no death signal would come, but getppid already differs.
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // Dies with the thread that started it, even when that one is killed.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // Closes every descriptor from 3 up, so the server does not hold the test's pipes or sockets
    // open.
    syscall(SYS_close_range, 3U, ~0U, 0U);
    execv(argv[0], argv.data());
    _exit(127);
  }
  pid_ = child;
  // Also ends when the child has exited, so a bad start does not use up the whole wait. Reaping
  // sets pid_ to -1, which is how the check below tells an exit from a PING answered.
  const bool up = mosquitto::WaitUntil([&] {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return Answers(socket_);
  });
  if (!up || !running()) {
    Stop();
    throw std::runtime_error("redis-server did not start:\n" + internal::base::ReadFile(log).value_or(""));
  }
}

void RedisServer::Stop() {
  if (!running()) return;
  // SIGKILL also ends a paused server. It leaves no time to clean up, hence the removal of the
  // socket file below.
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  std::error_code ignored;
  std::filesystem::remove(socket_, ignored);
}

void RedisServer::Pause() {
  if (!running()) return;
  kill(pid_, SIGSTOP);
  // The signal takes effect when the server is next scheduled: wait until it has stopped, so that
  // nothing it does afterwards (an accept) surprises the test.
  siginfo_t info{};
  // WNOWAIT only looks at the stop and leaves it to be collected by a later wait.
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

void RedisServer::Resume() {
  if (running()) kill(pid_, SIGCONT);
}

int RedisServer::PendingConnections() const {
  // For a listening socket, ss's receive queue is the number of connections not yet accepted.
  const std::string command = "ss -xlH src '" + socket_ + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> listing(::popen(command.c_str(), "r"), ::pclose);
  if (!listing) return -1;
  char netid[16] = {}, state[16] = {};
  int queued = -1;
  // The third column is the receive queue: a line starting "u_str LISTEN 2" gives 2. No matching
  // line leaves fewer than three fields, hence -1.
  if (std::fscanf(listing.get(), "%15s %15s %d", netid, state, &queued) != 3) return -1;
  return queued;
}

}  // namespace voq::testing::redis
