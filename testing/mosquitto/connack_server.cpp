/*
 * Accepts TLS connections on a loopback port, reads one MQTT CONNECT from each, answers that it is
 * accepted and closes. The constructor prepares the context, the listening socket and a wake-up
 * pipe before it starts the thread that runs Serve, which hands clients to Answer one after
 * another. The destructor writes to the pipe and joins the thread before it releases what the
 * thread uses. Callers may read answered_ while the thread counts, hence the atomic.
 */
#include "testing/mosquitto/connack_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace voq::testing::mosquitto {
namespace {

// Reads exactly size bytes; false when the peer went away first.
bool ReadFully(SSL* ssl, unsigned char* buffer, std::size_t size) {
  // SSL_read may return fewer bytes than asked for, so this goes on until all have come. A timeout
  // on the socket ends it like a closed connection.
  for (std::size_t done = 0; done < size;) {
    const int n = SSL_read(ssl, buffer + done, static_cast<int>(size - done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one MQTT packet of type CONNECT (fixed header, remaining length, body).
bool ReadConnect(SSL* ssl) {
  unsigned char header = 0;
  // The packet type is the upper half of the first byte: 0x10 >> 4 is 1, CONNECT.
  if (!ReadFully(ssl, &header, 1) || (header >> 4) != 1) return false;
  std::size_t remaining = 0;
  // Each byte carries seven bits, lowest first, and its top bit says that another follows: 0xC1
  // 0x02 gives 65 + (2 << 7) = 321. Four bytes are the most MQTT allows.
  for (int shift = 0; shift < 28; shift += 7) {
    unsigned char digit = 0;
    if (!ReadFully(ssl, &digit, 1)) return false;
    remaining |= static_cast<std::size_t>(digit & 0x7f) << shift;
    if ((digit & 0x80) == 0) break;
  }
  // Checked before the buffer is made, since four length bytes can announce up to 268435455.
  if (remaining > 65536) return false;
  std::string body(remaining, '\0');
  // The body is not looked at, but it must be read: closing a socket with unread data can reset
  // the connection and cost the client its CONNACK.
  return ReadFully(ssl, reinterpret_cast<unsigned char*>(body.data()), remaining);
}

}  // namespace

ConnackThenCloseServer::ConnackThenCloseServer(const std::filesystem::path& cert_file,
                                               const std::filesystem::path& key_file) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    // A constructor that throws gets no destructor call, so each failure path releases by hand
    // what exists so far.
    SSL_CTX_free(ctx_);
    throw std::runtime_error("connack server: cannot load " + cert_file.string());
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in address is still 0, so bind lets the kernel choose one and getsockname reads it
  // back.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listen_fd_, 16) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      pipe2(wake_fds_, O_CLOEXEC) != 0) {
    if (listen_fd_ >= 0) close(listen_fd_);
    SSL_CTX_free(ctx_);
    throw std::runtime_error("connack server: cannot listen");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

ConnackThenCloseServer::~ConnackThenCloseServer() {
  const char stop = 0;
  (void)!write(wake_fds_[1], &stop, 1);
  thread_.join();
  close(wake_fds_[0]);
  close(wake_fds_[1]);
  close(listen_fd_);
  SSL_CTX_free(ctx_);
}

void ConnackThenCloseServer::Serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // Looked at before the listener, so clients still waiting in the queue do not delay the
    // shutdown.
    if (fds[1].revents != 0) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A client that stalls must not hold the server for ever.
    timeval bound{5, 0};
    // The 5 seconds apply to each blocking read or write, not to the whole exchange; when they
    // pass, the SSL call in Answer fails and the client is dropped.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    Answer(fd);
    close(fd);
  }
}

void ConnackThenCloseServer::Answer(int fd) {
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_), &SSL_free);
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) return;
  if (!ReadConnect(ssl.get())) return;
  // Counted before the answer goes out: a client that has its CONNACK finds itself counted.
  ++answered_;
  // Type 2 in the upper half, two bytes to follow, no session present, return code 0.
  const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
  if (SSL_write(ssl.get(), connack, sizeof connack) != static_cast<int>(sizeof connack)) return;
  SSL_shutdown(ssl.get());
}

}  // namespace voq::testing::mosquitto
