#pragma once
// The HTTPS side of a fake cloud service: it accepts TLS connections with a server certificate
// (optionally requiring a client certificate from a given CA) and relays each connection's bytes to
// a plain HTTP service on loopback, so the service behind it keeps the fakes' usual router, scripts
// and request log.
#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/errors/error.h"

namespace voq::testing::fakecloud {

struct TlsFrontOptions {
  std::string host = "127.0.0.1";
  int port = 0;             // 0: any free port
  std::string cert_file{};  // the server's certificate (chain) and key, PEM
  std::string key_file{};
  // When set, every client must present a certificate that this CA file verifies.
  std::string client_ca_file{};
  std::string backend_host = "127.0.0.1";
  int backend_port = 0;
  // With client_ca_file: the certificate is asked for but not required. A client that presents one
  // the CA verifies is relayed to this port instead of backend_port (one host name serving a
  // public API and a mutual-TLS service, as the cloud does).
  int certified_backend_port = 0;
};

class TlsFront {
 public:
  [[nodiscard]] static Result<std::unique_ptr<TlsFront>> Start(const TlsFrontOptions& options);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // Handshakes that failed so far (a client that refused the certificate, or presented none).
  [[nodiscard]] int failed_handshakes() const;
  // Closes the listener and every connection and joins every thread. Safe to call more than once.
  void stop();

 private:
  TlsFront() = default;
  void accept_loop();
  void serve(int client_fd);
  bool track(int fd);
  void untrack(int fd);

  TlsFrontOptions options_;
  SSL_CTX* context_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::set<int> open_fds_;
  std::vector<std::thread> threads_;
  int failed_handshakes_ = 0;
  bool stopping_ = false;
  std::thread acceptor_;
};

}  // namespace voq::testing::fakecloud
