/*
 * Runs a small socket server in which an acceptor thread starts one thread per connection. Each of
 * those does the TLS handshake if there is one, reads a single request, records it, runs the
 * test's script on the connection and closes it. The state the threads need sits in a shared block
 * that they co-own with the peer, with one mutex over its changing members. Stopping shuts the
 * sockets down to wake blocked threads, then joins the acceptor before the connection threads. A
 * helper writes the self-signed certificate that the TLS mode can load.
 */
#include "testing/fakeplatform/raw_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "internal/base/text.h"

namespace voq::testing::fakeplatform {
namespace {

std::string OpenSSLError(const char* what) {
  char text[256] = {};
  // ERR_get_error takes the oldest entry off this thread's error queue.
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return std::string(what) + ": " + text;
}

// Owns the SSL object but not the descriptor, which serve closes after this object is gone.
class Connection : public RawConnection {
 public:
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Connection() override {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  // Raw reads and writes, through TLS when it is on.
  long receive(char* buffer, std::size_t size) {
    if (ssl_ != nullptr) {
      const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
      // End of stream and errors both come back as 0, so callers have one condition for "nothing
      // more".
      return n > 0 ? n : 0;
    }
    while (true) {
      const ssize_t n = ::recv(fd_, buffer, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 ? n : 0;
    }
  }

  bool write(std::string_view bytes) override {
    while (!bytes.empty()) {
      long n;
      if (ssl_ != nullptr) {
        n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      } else {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the process.
        n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      // A call may take only some of the bytes; the loop goes on with the rest.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool wait_closed_for(std::chrono::milliseconds limit) override {
    // A hang-up of the client, or the shutdown of the peer's stop, wakes the poll at once.
    pollfd watched{.fd = fd_, .events = POLLRDHUP, .revents = 0};
    int n;
    do {
      n = ::poll(&watched, 1, static_cast<int>(limit.count()));
    } while (n < 0 && errno == EINTR);
    // Only a timeout gives 0. Request data does not wake the poll, since POLLIN is not asked for.
    return n != 0;
  }

  void wait_closed() override {
    char buffer[4096];
    // Anything the client still sends is read and thrown away; the loop ends when the client
    // closes or stop shuts the socket down.
    while (receive(buffer, sizeof buffer) > 0) {
    }
  }

  // Reads one request: the head up to the blank line, then a body of Content-Length bytes.
  bool read_request(RawRequest& request) {
    std::string data;
    std::size_t head_end;
    char buffer[8192];
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const long n = receive(buffer, sizeof buffer);
      // Gives up on a client that closes early or has sent over 1 MiB without ending the head.
      if (n <= 0 || data.size() > (1u << 20)) return false;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string head = data.substr(0, head_end);
    // The last read may have gone past the head, so these bytes already belong to the body.
    std::string rest = data.substr(head_end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto first_blank = request_line.find(' ');
    const auto second_blank = request_line.find(' ', first_blank + 1);
    if (first_blank == std::string::npos || second_blank == std::string::npos) return false;
    request.method = request_line.substr(0, first_blank);
    // For "GET /a HTTP/1.1" the blanks are at 3 and 6, so the target is the 2 characters from 4
    // on.
    request.target = request_line.substr(first_blank + 1, second_blank - first_blank - 1);
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const auto colon = line.find(':');
      // A line without a colon is skipped rather than refused.
      if (colon != std::string::npos)
        request.headers.emplace_back(std::string(internal::base::TrimSet(line.substr(0, colon), " \t")),
                                     std::string(internal::base::TrimSet(line.substr(colon + 1), " \t")));
    }
    const std::string length_text = request.header("Content-Length");
    const std::size_t length = length_text.empty() ? 0 : std::stoul(length_text);
    while (rest.size() < length) {
      const long n = receive(buffer, sizeof buffer);
      if (n <= 0) return false;
      rest.append(buffer, static_cast<std::size_t>(n));
    }
    // Bytes beyond the stated length are dropped, as a connection carries one request. Without a
    // Content-Length the body is empty.
    request.body = rest.substr(0, length);
    return true;
  }

  void finish() {
    // Sends the TLS close notice, by which a client tells a finished stream from a cut one.
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
  }

 private:
  int fd_;
  SSL* ssl_;
};

}  // namespace

// The mutex guards the descriptors, requests, threads and stopping flag. The script and TLS
// context are set before the acceptor starts and stay unchanged, so they are read without it.
struct RawPeer::Shared {
  RawScript script;
  SSL_CTX* ssl_context = nullptr;
  std::mutex mutex;
  std::set<int> open_fds;
  std::vector<RawRequest> requests;
  std::vector<std::thread> threads;
  bool stopping = false;

  ~Shared() {
    if (ssl_context != nullptr) SSL_CTX_free(ssl_context);
  }

  void serve(int fd) {
    SSL* ssl = nullptr;
    if (ssl_context != nullptr) {
      ssl = SSL_new(ssl_context);
      SSL_set_fd(ssl, fd);
      // A client that fails the handshake, for instance by rejecting the certificate, leaves no
      // recorded request and the script does not run.
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ssl = nullptr;
        close_fd(fd);
        return;
      }
    }
    {
      // The inner scope destroys the connection, and with it the SSL object, before the descriptor
      // is closed.
      Connection connection(fd, ssl);
      RawRequest request;
      if (connection.read_request(request)) {
        {
          std::lock_guard lock(mutex);
          // Recorded before the script runs, so a test that has seen the answer also finds the
          // request.
          requests.push_back(request);
        }
        // An exception leaving a thread's function would terminate the whole test process.
        try {
          script(connection, request);
        } catch (...) {
        }
        connection.finish();
      }
    }
    close_fd(fd);
  }

  void close_fd(int fd) {
    {
      std::lock_guard lock(mutex);
      // Erased before closing: once closed, the number may be reused, and stop must not shut down
      // an unrelated descriptor.
      open_fds.erase(fd);
    }
    ::close(fd);
  }
};

std::string RawRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (internal::base::EqualFold(key, name)) return value;
  }
  return {};
}

std::vector<std::string> RawRequest::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (internal::base::EqualFold(key, name)) values.push_back(value);
  }
  return values;
}

Result<TlsIdentity> MakeSelfSignedIdentity(const std::string& folder, const std::string& name) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  if (!key || !cert) return Fail(OpenSSLError("key generation"));
  // The field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::random_device{}() & 0x7fffffff));
  // Starts an hour in the past to tolerate clock differences, and ends in 7 days.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                             0);
  // The issuer equals the subject, as a self-signed certificate needs.
  X509_set_issuer_name(cert.get(), subject);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate is both issuer and subject here. The "hash" key identifier is computed from
  // its public key, so the key must be set before this.
  X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::string alt_names = "DNS:" + name + ",DNS:localhost,IP:127.0.0.1";
  const std::pair<int, const char*> extensions[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_subject_key_identifier, "hash"},
      {NID_subject_alt_name, alt_names.c_str()},
  };
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) return Fail(OpenSSLError("certificate extension"));
    X509_add_ext(cert.get(), extension, -1);
    // X509_add_ext stores a copy, so the extension is still ours to free.
    X509_EXTENSION_free(extension);
  }
  // The signature covers all fields and extensions, so it comes after them.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return Fail(OpenSSLError("certificate signing"));

  TlsIdentity identity{folder + "/" + name + ".crt", folder + "/" + name + ".key"};
  std::FILE* cert_out = std::fopen(identity.cert_file.c_str(), "w");
  if (cert_out == nullptr) return Fail("open " + identity.cert_file + ": " + std::strerror(errno));
  PEM_write_X509(cert_out, cert.get());
  std::fclose(cert_out);
  std::FILE* key_out = std::fopen(identity.key_file.c_str(), "w");
  if (key_out == nullptr) return Fail("open " + identity.key_file + ": " + std::strerror(errno));
  PEM_write_PrivateKey(key_out, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(key_out);
  return identity;
}

Result<std::unique_ptr<RawPeer>> RawPeer::ListenTcp(RawScript script, const TlsIdentity* tls) {
  std::unique_ptr<RawPeer> peer(new RawPeer());
  peer->shared_ = std::make_shared<Shared>();
  peer->shared_->script = std::move(script);
  if (tls != nullptr) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    peer->shared_->ssl_context = context;
    if (SSL_CTX_use_certificate_file(context, tls->cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      return Fail(OpenSSLError("server identity"));
    }
    peer->tls_ = true;
  }
  peer->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0, which lets the kernel choose a free one; getsockname then reads it back into
  // address.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(peer->listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(peer->listen_fd_, 64) != 0 ||
      ::getsockname(peer->listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Fail(std::string("listen: ") + std::strerror(errno));
  }
  peer->port_ = ntohs(address.sin_port);
  // Started last, when every member the loop reads is set. The raw pointer holds because stop
  // joins this thread before the peer is destroyed.
  peer->acceptor_ = std::thread([raw = peer.get()] { raw->accept_loop(); });
  return peer;
}

Result<std::unique_ptr<RawPeer>> RawPeer::ListenUnix(const std::string& path, RawScript script) {
  std::unique_ptr<RawPeer> peer(new RawPeer());
  peer->shared_ = std::make_shared<Shared>();
  peer->shared_->script = std::move(script);
  peer->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating null, which the copy below includes.
  if (path.size() >= sizeof address.sun_path) return Fail("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::bind(peer->listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(peer->listen_fd_, 64) != 0) {
    return Fail("listen " + path + ": " + std::strerror(errno));
  }
  // Set only once bind and listen have succeeded, so a failed attempt does not unlink a file that
  // was already there.
  peer->unix_path_ = path;
  peer->acceptor_ = std::thread([raw = peer.get()] { raw->accept_loop(); });
  return peer;
}

RawPeer::~RawPeer() {
  stop();
}

void RawPeer::accept_loop() {
  while (true) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checking the flag and adding the descriptor under one lock leaves no gap: either stop sees
    // the new connection, or this loop sees stopping.
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) {
      ::close(fd);
      return;
    }
    shared_->open_fds.insert(fd);
    shared_->threads.emplace_back([shared = shared_, fd] { shared->serve(fd); });
  }
}

// Waits for running scripts to return, so it must not be called from a script, whose own thread it
// would join. A repeated call returns at once, and requests() still works afterwards.
void RawPeer::stop() {
  if (listen_fd_ < 0) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    // Shutdown wakes blocked reads and polls but leaves the descriptor open, since its serving
    // thread closes it.
    for (const int fd : shared_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  // With the acceptor gone, no thread can be added to the list taken below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(shared_->mutex);
    // The threads are moved out and joined without the lock, because each takes the mutex in
    // close_fd and would otherwise deadlock.
    threads.swap(shared_->threads);
  }
  for (auto& thread : threads) thread.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
}

std::string RawPeer::base_url() const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::vector<RawRequest> RawPeer::requests() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->requests;
}

}  // namespace voq::testing::fakeplatform
