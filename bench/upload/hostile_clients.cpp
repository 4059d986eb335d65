// Hostile local clients of an HTTP server on a Unix socket, for the benchmark of the daemon's
// bounds (hostile_clients.sh):
//
//   hostile_clients heads SOCKET COUNT SIZE PATH END
//     COUNT connections at once, each sending a GET of PATH whose head carries SIZE bytes in
//     fields of 32 KiB, ended (END 1) or never ended (END 0). Each connection stays open until the
//     server answers or closes it, or a minute has passed; then all close. Prints "status CODE
//     COUNT" for each status that came back ("closed" when the server closed without one), and
//     "unanswered N".
//
//   hostile_clients trickle SOCKET COUNT SIZE PATH
//     COUNT clients, each sending the head of a PUT of SIZE bytes to PATH and then one byte of it
//     every 2 s, and connecting again at once when the server answers or closes. Prints
//     "trickling COUNT" once each has sent its first head; at SIGTERM or SIGINT prints
//     "dropped N" (how often the server ended one of them) and exits.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/support/unix_client.h"

namespace {

using Clock = std::chrono::steady_clock;

using voq::bench::support::ConnectUnix;
using voq::bench::support::SendAll;

struct Connection {
  int fd = -1;
  bool refused = false;
  std::size_t sent = 0;
  bool sending = true;
  std::string reply;
  bool answered = false;
  bool closed = false;
};

int Heads(const std::string& path, std::size_t count, std::size_t size, const std::string& target, bool end) {
  // Fields of 32 KiB, well within what a parser takes for one field.
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n";
  for (std::size_t left = size, n = 0; left > 0; ++n) {
    const std::size_t value = std::min<std::size_t>(left, 32 << 10);
    request += "X-Pad-" + std::to_string(n) + ": " + std::string(value, 'p');
    left -= value;
    if (left > 0 || end) request += "\r\n";
  }
  if (end) request += "\r\n";
  std::vector<Connection> connections(count);
  std::size_t refused = 0;
  for (auto& connection : connections) {
    connection.fd = ConnectUnix(path);
    if (connection.fd < 0) {
      connection.refused = connection.closed = true;
      ++refused;
    }
  }
  const auto deadline = Clock::now() + std::chrono::minutes(1);
  std::vector<pollfd> fds;
  std::vector<Connection*> polled;
  char scrap[64 << 10];
  for (;;) {
    fds.clear();
    polled.clear();
    bool waiting = false;
    for (auto& connection : connections) {
      if (connection.closed) continue;
      waiting = waiting || !connection.answered;
      const short events = static_cast<short>(POLLIN | (connection.sending ? POLLOUT : 0));
      fds.push_back({connection.fd, events, 0});
      polled.push_back(&connection);
    }
    if (!waiting || Clock::now() >= deadline) break;
    if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      Connection& connection = *polled[i];
      if ((fds[i].revents & POLLOUT) != 0 && connection.sending) {
        const std::size_t left = request.size() - connection.sent;
        const auto sent = ::send(connection.fd, request.data() + connection.sent, std::min<std::size_t>(left, 64 << 10),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) connection.sent += static_cast<std::size_t>(sent);
        if ((sent < 0 && errno != EAGAIN && errno != EINTR) || connection.sent == request.size()) {
          connection.sending = false;
        }
      }
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const auto got = ::recv(connection.fd, scrap, sizeof scrap, MSG_DONTWAIT);
        if (got > 0) {
          if (!connection.answered) {
            connection.reply.append(scrap, static_cast<std::size_t>(std::min<ssize_t>(got, 64)));
            connection.answered = connection.reply.find("\r\n") != std::string::npos;
          }
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          connection.closed = true;
          connection.sending = false;
          ::close(connection.fd);
          connection.fd = -1;
        }
      }
    }
  }
  std::map<std::string, std::size_t> statuses;
  std::size_t unanswered = 0;
  for (auto& connection : connections) {
    if (connection.fd >= 0) ::close(connection.fd);
    if (connection.refused) continue;
    const auto blank = connection.reply.find(' ');
    if (connection.answered && blank != std::string::npos) {
      ++statuses[connection.reply.substr(blank + 1, 3)];
    } else if (connection.closed) {
      ++statuses["closed"];
    } else {
      ++unanswered;
    }
  }
  if (refused != 0) std::printf("not connected %zu\n", refused);
  for (const auto& [status, n] : statuses) {
    if (n != 0) std::printf("status %s %zu\n", status.c_str(), n);
  }
  std::printf("unanswered %zu\n", unanswered);
  return 0;
}

std::atomic<bool> stopping{false};
std::atomic<std::size_t> dropped{0};

void Trickler(const std::string& path, const std::string& head, std::latch& ready) {
  bool first = true;
  while (!stopping) {
    const int fd = ConnectUnix(path);
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (SendAll(fd, head)) {
      if (std::exchange(first, false)) ready.count_down();
      auto next = Clock::now() + std::chrono::seconds(2);
      while (!stopping) {
        pollfd answer{fd, POLLIN, 0};
        if (::poll(&answer, 1, 100) > 0) break;  // answered or closed: the server ended it
        if (Clock::now() < next) continue;
        if (!SendAll(fd, "t")) break;
        next += std::chrono::seconds(2);
      }
      if (!stopping) ++dropped;
    }
    ::close(fd);
  }
  if (first) ready.count_down();
}

int Trickle(const std::string& path, std::size_t count, std::size_t size, const std::string& target) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const std::string head =
      "PUT " + target +
      " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  std::latch ready(static_cast<std::ptrdiff_t>(count));
  std::vector<std::jthread> clients;
  for (std::size_t i = 0; i < count; ++i) clients.emplace_back([&] { Trickler(path, head, ready); });
  std::thread announce([&] {
    ready.wait();
    if (!stopping) {
      std::printf("trickling %zu\n", count);
      std::fflush(stdout);
    }
  });
  int signal = 0;
  sigwait(&signals, &signal);
  stopping = true;
  clients.clear();
  announce.join();
  std::printf("dropped %zu\n", dropped.load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "heads" && argc == 7) {
    return Heads(argv[2], std::strtoul(argv[3], nullptr, 10), std::strtoul(argv[4], nullptr, 10), argv[5],
                 std::string_view(argv[6]) == "1");
  }
  if (mode == "trickle" && argc == 6) {
    return Trickle(argv[2], std::strtoul(argv[3], nullptr, 10), std::strtoul(argv[4], nullptr, 10), argv[5]);
  }
  std::fprintf(stderr,
               "usage: hostile_clients heads SOCKET COUNT SIZE PATH END\n"
               "       hostile_clients trickle SOCKET COUNT SIZE PATH\n");
  return 2;
}
