/*
 * Serves a scripted management socket with one thread that accepts and one more for each accepted
 * connection. The threads share the mode, the answer, the connection count and the command log
 * with the test, all under one mutex. Both loops poll for 20 ms at a time, so that they notice
 * `stopping_` soon after the destructor sets it.
 */
#include "testing/fakeopenvpn/management.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace voq::testing::fakeopenvpn {
namespace {

constexpr const char* kGreeting = ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n";

Result<int> Bind(const std::string& path, bool listen) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path's closing NUL has to fit as well, hence >= and not >.
  if (path.size() >= sizeof address.sun_path) return Fail("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(std::string("socket: ") + std::strerror(errno));
  ::unlink(path.c_str());
  // Binding to a path that exists fails, which is why any old file is unlinked first.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      (listen && ::listen(fd, 16) != 0)) {
    // The reason is taken before close, which may change errno.
    const std::string reason = std::strerror(errno);
    ::close(fd);
    return Fail("bind " + path + ": " + reason);
  }
  return fd;
}

// One send may take only part of the text, so the rest is sent in turn. MSG_NOSIGNAL makes a
// client that has gone an error here instead of a SIGPIPE that would end the test process.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string StateLine(const std::string& state, const std::string& local_ip, const std::string& remote_ip) {
  return "1700000000," + state + ",SUCCESS," + local_ip + "," + remote_ip + ",1194,,\r\n";
}

Result<std::unique_ptr<FakeManagement>> FakeManagement::Start(const std::string& path) {
  std::unique_ptr<FakeManagement> fake(new FakeManagement(path));
  auto listener = Bind(path, true);
  if (!listener) return std::unexpected(listener.error());
  fake->listener_ = *listener;
  // The closing END line is part of the answer text. Nothing adds it later, so a text given to
  // set_state_answer must bring its own.
  fake->answer_ = StateLine("CONNECTED", "10.8.0.6", "198.51.100.7") + "END\r\n";
  // The thread starts last because it uses the listener, and its connections the answer. It holds
  // the raw pointer, which stays valid when the unique_ptr moves to the caller.
  fake->acceptor_ = std::thread([raw = fake.get()] { raw->AcceptLoop(); });
  return fake;
}

FakeManagement::~FakeManagement() {
  // The order matters: the acceptor is joined before `servers_` is walked, because it appends to
  // that vector, and the listener is closed once no thread polls it.
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& server : servers_) server.join();
  ::close(listener_);
  if (refuser_ >= 0) ::close(refuser_);
  ::unlink(path_.c_str());
}

void FakeManagement::set_state_answer(std::string text) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(text);
}

void FakeManagement::set_mode(Mode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
  // Bind unlinks the path and puts a new socket there, so later connections no longer reach
  // `listener_`, though it stays open.
  if (mode == Mode::Refuse && refuser_ < 0) {
    // A socket bound to the path that never listens: connecting to it is refused.
    if (auto bound = Bind(path_, false)) refuser_ = *bound;
  }
}

void FakeManagement::remove() {
  std::lock_guard lock(mutex_);
  ::unlink(path_.c_str());
}

int FakeManagement::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::vector<std::string> FakeManagement::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

void FakeManagement::AcceptLoop() {
  while (!stopping_) {
    pollfd entry{.fd = listener_, .events = POLLIN, .revents = 0};
    if (::poll(&entry, 1, 20) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    ++connections_;
    servers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeManagement::Serve(int fd) {
  Mode mode;
  {
    // The mode is read once for each connection, so a later set_mode leaves this one as it is.
    std::lock_guard lock(mutex_);
    mode = mode_;
  }
  if (mode == Mode::Close) {
    ::close(fd);
    return;
  }
  // openvpn greets at once and answers later; the agent reads once, a fixed time after it asked.
  // Here the greeting goes out with the first answer, in one write, so that what the agent reads
  // does not depend on how soon this thread gets to run.
  bool greeted = false;
  std::string pending;
  while (!stopping_) {
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&entry, 1, 20) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    bool quit = false;
    // A read may hold several commands or part of one. After "state\r\nqu" the command "state" is
    // handled and "qu" waits in `pending` for its newline.
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string command = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!command.empty() && command.back() == '\r') command.pop_back();
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        commands_.push_back(command);
        answer = answer_;
      }
      if (command == "state") {
        WriteAll(fd, greeted ? answer : kGreeting + answer);
        greeted = true;
      }
      // Only a flag is set, so commands that came behind "quit" in the same read are still
      // recorded.
      if (command == "quit") quit = true;
    }
    if (quit) break;
  }
  ::close(fd);
}

}  // namespace voq::testing::fakeopenvpn
