// Holds idle connections open on a Unix socket, for tests of a server's connection handling:
//   web_idle_clients SOCKET COUNT
// Connects COUNT times without sending anything, prints "open N" with the number that connected,
// and keeps the connections until its standard input ends.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3 || std::strlen(argv[1]) >= sizeof(sockaddr_un::sun_path)) {
    std::fprintf(stderr, "usage: web_idle_clients SOCKET COUNT\n");
    return 2;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, argv[1]);
  const long count = std::strtol(argv[2], nullptr, 10);
  std::vector<int> connections;
  for (long i = 0; i < count; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd);
      break;
    }
    connections.push_back(fd);
  }
  std::printf("open %zu\n", connections.size());
  std::fflush(stdout);
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof(buffer)) > 0) {
  }
  for (const int fd : connections) ::close(fd);
  return 0;
}
