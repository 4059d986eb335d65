// wsread: opens a WebSocket on an HTTP server behind a Unix socket and prints each text message
// on a line of its own, flushed at once, until the server closes the stream or the program is
// stopped. The end-to-end scripts follow the daemon's status stream with it.
//
//   wsread SOCKET PATH
// Exit status: 0 when the server closed the stream, 1 when the upgrade or the connection failed.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool send_all(const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Reads exactly `size` bytes into out; false at the end of the stream.
  bool read_exact(std::size_t size, std::string& out) {
    while (buffer_.size() < size) {
      if (!fill()) return false;
    }
    out = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return true;
  }
  // Reads up to and including the blank line that ends an HTTP head.
  bool read_head(std::string& head) {
    while (true) {
      const auto end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        head = buffer_.substr(0, end + 4);
        buffer_.erase(0, end + 4);
        return true;
      }
      if (buffer_.size() > 65536 || !fill()) return false;
    }
  }

 private:
  bool fill() {
    char chunk[4096];
    while (true) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }
  int fd_;
  std::string buffer_;
};

// A client frame: always masked (the key may be fixed; it is no secret here).
std::string ClientFrame(int opcode, const std::string& payload) {
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | opcode));
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
    frame.push_back(static_cast<char>(payload.size() & 0xff));
  }
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return frame;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: wsread SOCKET PATH\n";
    return 2;
  }
  const std::string socket_path = argv[1];
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) {
    std::cerr << "wsread: socket path too long\n";
    return 1;
  }
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::cerr << "wsread: connect " << socket_path << ": " << std::strerror(errno) << "\n";
    if (fd >= 0) ::close(fd);
    return 1;
  }
  Connection connection(fd);
  const std::string request = std::string("GET ") + argv[2] +
                              " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::string head;
  if (!connection.send_all(request) || !connection.read_head(head)) {
    std::cerr << "wsread: no answer to the upgrade\n";
    return 1;
  }
  if (head.rfind("HTTP/1.1 101", 0) != 0) {
    std::cerr << "wsread: upgrade refused:\n" << head;
    return 1;
  }
  std::string message;
  while (true) {
    std::string bytes;
    if (!connection.read_exact(2, bytes)) return 1;
    const auto first = static_cast<unsigned char>(bytes[0]);
    const auto second = static_cast<unsigned char>(bytes[1]);
    const bool fin = (first & 0x80) != 0;
    const int opcode = first & 0x0f;
    std::uint64_t length = second & 0x7f;
    if (length >= 126) {
      const std::size_t width = length == 126 ? 2 : 8;
      if (!connection.read_exact(width, bytes)) return 1;
      length = 0;
      for (const char byte : bytes) length = (length << 8) | static_cast<unsigned char>(byte);
    }
    std::string mask;
    if ((second & 0x80) != 0 && !connection.read_exact(4, mask)) return 1;
    if (length > (1u << 24)) {
      std::cerr << "wsread: frame too large\n";
      return 1;
    }
    std::string payload;
    if (!connection.read_exact(static_cast<std::size_t>(length), payload)) return 1;
    for (std::size_t i = 0; i < payload.size() && !mask.empty(); ++i) payload[i] ^= mask[i % 4];
    if (opcode == 0x8) {
      (void)connection.send_all(ClientFrame(0x8, payload.substr(0, 2)));
      return 0;
    }
    if (opcode == 0x9) {
      if (!connection.send_all(ClientFrame(0xA, payload))) return 1;
      continue;
    }
    if (opcode == 0x1 || opcode == 0x2 || opcode == 0x0) {
      message += payload;
      if (fin) {
        std::cout << message << std::endl;
        message.clear();
      }
    }
  }
}
