#pragma once
// A TLS client configuration: the trusted roots, an optional client certificate, the allowed
// protocol versions and verification of the server's certificate. It owns an OpenSSL client context
// built from these; copies share it. Nothing in it changes after it is made, so it may be used from
// any thread.
//
// Every handshake made through it verifies the server's certificate chain against the roots
// (SSL_VERIFY_PEER) and the server's name against the host the connection dials: NewContext(host)
// gives a context of its own for one peer (libmosquitto builds its SSL objects from such a context),
// ConfigureConnection(ssl, host) sets the name on one SSL made from ctx(), and libcurl, which checks
// host names itself, takes the roots, certificate and versions through UseWithCurl().
#include <curl/curl.h>

#include <optional>
#include <string_view>

#include "internal/errors/error.h"
#include "pkg/voq/cert/key_pair.h"
#include "pkg/voq/cert/openssl_ref.h"

namespace voq::pkg::voq::cert {

class TLSConfig {
 public:
  // Builds a configuration. A version of 0 leaves that end of the range at the library's default;
  // otherwise versions are OpenSSL numbers (TLS1_2_VERSION ...).
  static Result<TLSConfig> Make(CertPoolRef roots, std::optional<KeyPair> certificate, int min_version = 0,
                                int max_version = 0);

  // The shared client context. It sets no host name: a connection made from it needs
  // ConfigureConnection, or its handshake checks the chain only.
  [[nodiscard]] SSL_CTX* ctx() const { return ctx_.get(); }
  [[nodiscard]] const CertPoolRef& RootCAs() const { return roots_; }
  [[nodiscard]] const std::optional<KeyPair>& Certificate() const { return certificate_; }
  [[nodiscard]] int MinVersion() const { return min_version_; }
  [[nodiscard]] int MaxVersion() const { return max_version_; }

  // A client context of its own for connections to host: a DNS name, matched against the
  // certificate's DNS names (wildcards only as a whole left-most label), or an IP address, matched
  // against its IP addresses.
  [[nodiscard]] Result<SslCtxRef> NewContext(std::string_view host) const;

  // Sets the server name of one connection: SNI (for a DNS name) and the name the certificate must
  // carry.
  static Result<void> ConfigureConnection(SSL* ssl, std::string_view host);

  // Applies the roots, client certificate and versions to a context someone else made (libcurl's).
  [[nodiscard]] Result<void> ConfigureContext(SSL_CTX* ctx) const;

  // Makes every connection of this curl handle use the configuration (CURLOPT_SSL_CTX_FUNCTION).
  // curl keeps checking the host name itself. The configuration must outlive the handle's transfers.
  CURLcode UseWithCurl(CURL* curl) const;

 private:
  TLSConfig() = default;

  CertPoolRef roots_;
  std::optional<KeyPair> certificate_;
  int min_version_ = 0;
  int max_version_ = 0;
  SslCtxRef ctx_;
};

// A new pool holding the system's trusted roots (OpenSSL's default file and folder).
Result<CertPoolRef> SystemCertPool();

// Adds the certificates of every CERTIFICATE block of pem to pool; other blocks and certificates
// that do not parse are skipped. True when at least one was added.
bool AppendCertsFromPEM(X509_STORE* pool, std::string_view pem);

}  // namespace voq::pkg::voq::cert
