/*
 * Ends TLS for a backend that speaks plain TCP. Start sets up the context and listener and starts
 * accept_loop, which gives each connection its own thread in serve; that does the handshake, dials
 * the backend and copies bytes both ways until one side ends. mutex_ guards the open descriptors,
 * the thread list, the stopping flag and the failure count. stop shuts the tracked sockets down to
 * wake blocked threads, then joins them.
 */
#include "testing/fakecloud/tls_front.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace voq::testing::fakecloud {
namespace {

// Reports the oldest queued error and drops the rest, so that they do not show up in a later
// message of this thread.
std::string OpenSSLErrorText(const std::string& what) {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  return what + ": " + text;
}

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool SslWriteAll(SSL* ssl, const char* data, std::size_t size) {
  while (size > 0) {
    const int n = SSL_write(ssl, data, static_cast<int>(size));
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A connected TCP socket to host:port, or -1.
int Dial(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* address = found; address != nullptr && fd < 0; address = address->ai_next) {
    fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (fd >= 0 && ::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
      ::close(fd);
      // Back to -1 so that the loop tries the next address, and so that the result is -1 if none
      // connects.
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

}  // namespace

Result<std::unique_ptr<TlsFront>> TlsFront::Start(const TlsFrontOptions& options) {
  // OpenSSL writes with write(2): a client that hangs up mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<TlsFront> front(new TlsFront());
  front->options_ = options;
  front->context_ = SSL_CTX_new(TLS_server_method());
  if (front->context_ == nullptr) return Fail(OpenSSLErrorText("TLS context"));
  if (SSL_CTX_use_certificate_chain_file(front->context_, options.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(front->context_, options.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(front->context_) != 1) {
    return Fail(OpenSSLErrorText("server identity " + options.cert_file));
  }
  if (!options.client_ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(front->context_, options.client_ca_file.c_str(), nullptr) != 1) {
      return Fail(OpenSSLErrorText("client CA " + options.client_ca_file));
    }
    // With a certified backend the certificate is optional, as serve picks the backend by it;
    // otherwise a client without one fails the handshake. A certificate that does not verify fails
    // it in both cases.
    SSL_CTX_set_verify(
        front->context_,
        options.certified_backend_port != 0 ? SSL_VERIFY_PEER : SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
        nullptr);
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port_text = std::to_string(options.port);
  if (const int status =
          ::getaddrinfo(options.host.empty() ? nullptr : options.host.c_str(), port_text.c_str(), &hints, &found);
      status != 0) {
    return Fail("listen " + options.host + ": " + ::gai_strerror(status));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  front->listen_fd_ = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  const int on = 1;
  ::setsockopt(front->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (front->listen_fd_ < 0 || ::bind(front->listen_fd_, found->ai_addr, found->ai_addrlen) != 0 ||
      ::listen(front->listen_fd_, 64) != 0 ||
      ::getsockname(front->listen_fd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return Fail("listen " + options.host + ":" + port_text + ": " + std::strerror(errno));
  }
  // With port 0 the system picks the port, so the real one is read back from the bound socket.
  front->port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                             : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // The thread keeps a plain pointer, which stays valid when the unique_ptr is moved; the
  // destructor joins it through stop.
  front->acceptor_ = std::thread([raw = front.get()] { raw->accept_loop(); });
  return front;
}

TlsFront::~TlsFront() {
  // The threads must have ended before the context is freed, because serve creates its SSL objects
  // from it.
  stop();
  if (context_ != nullptr) SSL_CTX_free(context_);
}

int TlsFront::failed_handshakes() const {
  std::lock_guard lock(mutex_);
  return failed_handshakes_;
}

// False means stop has already gone through open_fds_; the caller then has to close fd itself, as
// nothing would wake a thread blocked on it.
bool TlsFront::track(int fd) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  open_fds_.insert(fd);
  return true;
}

// Erased before closing: the system may reuse a closed number at once, and stop would then shut
// down an unrelated descriptor.
void TlsFront::untrack(int fd) {
  {
    std::lock_guard lock(mutex_);
    open_fds_.erase(fd);
  }
  ::close(fd);
}

void TlsFront::accept_loop() {
  while (true) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Check, insert and thread start share one lock, so stop either sees this descriptor or the
    // connection is dropped here.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.insert(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void TlsFront::serve(int client_fd) {
  // SSL_free leaves the descriptor open, because SSL_set_fd does not hand it over; untrack closes
  // it.
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context_), &SSL_free);
  if (!ssl || SSL_set_fd(ssl.get(), client_fd) != 1 || SSL_accept(ssl.get()) != 1) {
    ERR_clear_error();
    {
      std::lock_guard lock(mutex_);
      ++failed_handshakes_;
    }
    untrack(client_fd);
    return;
  }
  // The verify result is also X509_V_OK when the client sent no certificate, so its presence is
  // checked separately.
  const bool certified = options_.certified_backend_port != 0 && SSL_get0_peer_certificate(ssl.get()) != nullptr &&
                         SSL_get_verify_result(ssl.get()) == X509_V_OK;
  const int backend_fd =
      Dial(options_.backend_host, certified ? options_.certified_backend_port : options_.backend_port);
  if (backend_fd < 0 || !track(backend_fd)) {
    if (backend_fd >= 0) ::close(backend_fd);
    untrack(client_fd);
    return;
  }
  const int on = 1;
  ::setsockopt(backend_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  char buffer[16384];
  bool open = true;
  while (open) {
    pollfd fds[2] = {{client_fd, POLLIN, 0}, {backend_fd, POLLIN, 0}};
    // Bytes that OpenSSL already decrypted do not show on the socket.
    if (SSL_pending(ssl.get()) == 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
    } else {
      // Skips poll, which could wait forever with decrypted data at hand; the backend's revents
      // stay 0 for this round.
      fds[0].revents = POLLIN;
    }
    if (fds[0].revents != 0) {
      const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
      open = n > 0 && SendAll(backend_fd, buffer, static_cast<std::size_t>(n));
      if (n <= 0) ::shutdown(backend_fd, SHUT_WR);
    }
    if (open && fds[1].revents != 0) {
      const ssize_t n = ::recv(backend_fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      open = n > 0 && SslWriteAll(ssl.get(), buffer, static_cast<std::size_t>(n));
    }
  }
  SSL_shutdown(ssl.get());
  ERR_clear_error();
  untrack(backend_fd);
  untrack(client_fd);
}

void TlsFront::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    if (listen_fd_ < 0) return;
    stopping_ = true;
    // Only shut down, not closed: the threads still use these descriptors and close them in
    // untrack.
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock but joined without it, since serve needs mutex_ in untrack to
    // finish.
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
  std::lock_guard lock(mutex_);
  ::close(listen_fd_);
  listen_fd_ = -1;
}

}  // namespace voq::testing::fakecloud
