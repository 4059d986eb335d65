#pragma once
// A client certificate chain with its private key, read from PEM texts.
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "pkg/voq/cert/openssl_ref.h"

namespace voq::pkg::voq::cert {

struct KeyPair {
  std::vector<X509Ref> Certificate;  // the leaf first, then the chain as given
  PrivateKeyRef PrivateKey;
};

// The certificate blocks of certPEM, the leaf first (other blocks are skipped); at least one.
Result<std::vector<X509Ref>> ParseCertificateChain(std::string_view certPEM);
// Whether a PEM block's type names a private key ("PRIVATE KEY", "RSA PRIVATE KEY", ...).
[[nodiscard]] bool IsPrivateKeyType(std::string_view type);
// The first private-key block of keyPEM (PKCS #1, SEC 1 or PKCS #8, unencrypted).
Result<PrivateKeyRef> ParsePrivateKey(std::string_view keyPEM);
// Whether the key is the private half of the certificate's public key.
[[nodiscard]] bool KeyBelongsTo(const X509Ref& certificate, const PrivateKeyRef& key);

// Builds a pair from the certificate blocks of certPEM (other blocks are skipped) and the first
// private-key block of keyPEM (PKCS #1, SEC 1 or PKCS #8, unencrypted). The key must belong to the
// leaf certificate. Errors read like "tls: private key does not match public key".
Result<KeyPair> X509KeyPair(std::string_view certPEM, std::string_view keyPEM);

}  // namespace voq::pkg::voq::cert
