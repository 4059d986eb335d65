#pragma once
// A plain TLS peer for tests: `openssl s_server` on a free loopback port, speaking exactly the
// protocol versions it is told and answering HTTP GET requests with a status page (-www).
#include <openssl/ssl.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "testing/mosquitto/process.h"

namespace voq::testing::mosquitto {

struct TlsServerOptions {
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
  std::filesystem::path ca_file;  // when set with require_certificate, clients must present one
  bool require_certificate = false;
  std::vector<std::string> versions;  // openssl flags such as "-tls1_2"; empty for the defaults
};

class TlsServer {
 public:
  TlsServer(std::filesystem::path folder, TlsServerOptions options);
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;
  ~TlsServer() = default;

  [[nodiscard]] int port() const { return port_; }

 private:
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// Connects to 127.0.0.1:port and makes a TLS handshake with an SSL of ctx, sending host as SNI
// (the name the certificate must carry is whatever ctx checks). Gives the negotiated version
// ("TLSv1.2") or why the handshake failed (the verification error when there is one).
Result<std::string> Handshake(SSL_CTX* ctx, const std::string& host, int port);

}  // namespace voq::testing::mosquitto
