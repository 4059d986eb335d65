/*
 * Assembles a TLS client configuration from the system's trusted certificates, extra ones from the
 * caller and an optional client pair, which must parse and match.
 */
#include "pkg/voq/cert/new_tls_config.h"

#include "internal/gofmt/gofmt.h"
#include "internal/plainlog/plainlog.h"

namespace voq::pkg::voq::cert {

Result<TLSConfig> NewTLSConfig(std::string_view caPEM, std::string_view certPEM, std::string_view keyPEM) {
  CertPoolRef pool;
  if (auto system = SystemCertPool()) {
    pool = std::move(*system);
  } else {
    internal::plainlog::Print(internal::gofmt::Sprintf("load system cert pool err, msg: %s\n", system.error()));
  }
  if (!pool) pool = CertPoolRef(X509_STORE_new());
  if (!caPEM.empty()) AppendCertsFromPEM(pool.get(), caPEM);

  std::optional<KeyPair> certificate;
  // With only one of the two texts given, no client certificate is presented and no error is
  // raised.
  if (!certPEM.empty() && !keyPEM.empty()) {
    auto pair = X509KeyPair(certPEM, keyPEM);
    if (!pair) return std::unexpected(pair.error());
    certificate = std::move(*pair);
  }
  return TLSConfig::Make(std::move(pool), std::move(certificate));
}

}  // namespace voq::pkg::voq::cert
