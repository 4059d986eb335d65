// Senders on the daemon's message route, all at once, for route_waiters.sh:
//
//   route_waiters SOCKET COUNT PATH
//     COUNT connections to the HTTP server on the Unix socket SOCKET, each sending one whole PUT of
//     a small message (MessageID n, topic "voq/bench/w") to PATH. Prints "sent COUNT" once every
//     request has been written (or "sent N" with the number written, when some could not be), then
//     waits for the answers, at most two minutes, printing "answered N" (the count so far) as they
//     come, and at the end "status CODE N" for each status that came back ("closed" when the
//     server closed without one) and "unanswered N".
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/unix_client.h"

namespace {

using Clock = std::chrono::steady_clock;

using voq::bench::support::ConnectUnix;
using voq::bench::support::SendAll;

struct Sender {
  int fd = -1;
  std::string reply;
  bool answered = false;
  bool closed = false;
};

int Run(const std::string& path, std::size_t count, const std::string& target) {
  std::vector<Sender> senders(count);
  std::size_t sent = 0;
  for (std::size_t n = 0; n < count; ++n) {
    Sender& sender = senders[n];
    const std::string body = R"({"MessageID":)" + std::to_string(n + 1) + R"(,"Topic":"voq/bench/w","Data":"w-)" +
                             std::to_string(n + 1) + R"("})";
    const std::string request =
        "PUT " + target +
        " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    sender.fd = ConnectUnix(path);
    if (sender.fd >= 0 && SendAll(sender.fd, request)) {
      ++sent;
    } else {
      sender.closed = true;
    }
  }
  std::printf("sent %zu\n", sent);
  std::fflush(stdout);

  const auto deadline = Clock::now() + std::chrono::minutes(2);
  std::vector<pollfd> fds;
  std::vector<Sender*> polled;
  char scrap[4096];
  std::size_t answered = 0;
  for (;;) {
    fds.clear();
    polled.clear();
    for (auto& sender : senders) {
      if (sender.closed || sender.answered) continue;
      fds.push_back({sender.fd, POLLIN, 0});
      polled.push_back(&sender);
    }
    if (fds.empty() || Clock::now() >= deadline) break;
    if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) break;
    const std::size_t before = answered;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      Sender& sender = *polled[i];
      const auto got = ::recv(sender.fd, scrap, sizeof scrap, MSG_DONTWAIT);
      if (got > 0) {
        sender.reply.append(scrap, static_cast<std::size_t>(got));
        sender.answered = sender.reply.find("\r\n") != std::string::npos;
        if (sender.answered) ++answered;
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        sender.closed = true;
        ++answered;
      }
    }
    if (answered != before) {
      std::printf("answered %zu\n", answered);
      std::fflush(stdout);
    }
  }
  std::map<std::string, std::size_t> statuses;
  std::size_t unanswered = 0;
  for (auto& sender : senders) {
    if (sender.fd >= 0) ::close(sender.fd);
    const auto blank = sender.reply.find(' ');
    if (sender.answered && blank != std::string::npos) {
      ++statuses[sender.reply.substr(blank + 1, 3)];
    } else if (sender.closed) {
      ++statuses["closed"];
    } else {
      ++unanswered;
    }
  }
  for (const auto& [status, n] : statuses) std::printf("status %s %zu\n", status.c_str(), n);
  std::printf("unanswered %zu\n", unanswered);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4) return Run(argv[1], std::strtoul(argv[2], nullptr, 10), argv[3]);
  std::fprintf(stderr, "usage: route_waiters SOCKET COUNT PATH\n");
  return 2;
}
