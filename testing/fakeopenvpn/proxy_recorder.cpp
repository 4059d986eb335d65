// A stand-in for a proxy that a profile names: it listens on 127.0.0.1:PORT, answers nothing, and
// appends every byte any client sends to FILE, which it creates (empty) once it listens. It runs
// until it is killed.
//   fakeproxyrecorder PORT FILE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int ListenOnLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Lets a new run bind the port while connections of an earlier one linger in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fakeproxyrecorder PORT FILE\n");
    return 2;
  }
  const int listener = ListenOnLoopback(std::atoi(argv[1]));
  if (listener < 0) {
    std::perror("listen");
    return 1;
  }
  // Opened only after listening succeeded, so a test that sees the file appear can connect.
  // Truncation drops the bytes of an earlier run.
  const int record = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (record < 0) {
    std::perror("open");
    return 1;
  }
  // The listener stays at index 0, since only client entries are ever erased.
  std::vector<pollfd> watched = {{.fd = listener, .events = POLLIN, .revents = 0}};
  char buffer[4096];
  while (true) {
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("poll");
      return 1;
    }
    // Walking backwards keeps the indexes valid: erasing entry 1 of three moves entry 2 into its
    // place, but that one was already handled and entry 0 comes next. A client accepted at index 0
    // is appended and first looked at after the next poll.
    for (std::size_t index = watched.size(); index-- > 0;) {
      if (watched[index].revents == 0) continue;
      if (watched[index].fd == listener) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) watched.push_back({.fd = client, .events = POLLIN, .revents = 0});
        continue;
      }
      // A hangup or error also sets revents. The read then gives 0 or -1 and the entry is removed
      // below; left in place, it would make every poll return at once.
      const ssize_t got = ::read(watched[index].fd, buffer, sizeof buffer);
      if (got > 0) {
        // Bytes of several clients land in the order they are read, with nothing to tell them
        // apart.
        if (::write(record, buffer, static_cast<std::size_t>(got)) < 0) std::perror("write");
        continue;
      }
      ::close(watched[index].fd);
      watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(index));
    }
  }
}
