#pragma once
// The file-based TLS source of the cloud connection: CA, client certificate and key paths and an
// optional passphrase for a legacy encrypted key.
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "pkg/voq/cert/key_pair.h"
#include "pkg/voq/cert/pem.h"
#include "pkg/voq/cert/tls_config.h"

namespace voq::internal::orvanta::certmgmt {

struct TLSCertificate {
  std::string CaPath;                     // PEM CA certificates trusted besides the system pool; empty for none
  std::string CertPath;                   // client certificate chain, PEM
  std::string KeyPath;                    // client private key, PEM
  std::optional<std::string> Passphrase;  // for a key encrypted the RFC 1423 way; absent or empty for a plain key

  // The client configuration: the system pool plus the CA file as roots, the key pair of CertPath
  // and KeyPath as client certificate (when both are set), exactly one protocol version ("1.0",
  // "1.1", "1.3", anything else 1.2), and verification of the server for the host each connection
  // dials. Port, host and flag do not change the result. An unreadable CA file is logged and left
  // out; an unreadable certificate or key file is logged and fails the key pair.
  [[nodiscard]] Result<pkg::voq::cert::TLSConfig> GetTLS(int port, const std::string& host, const std::string& version,
                                                         bool flag) const;

  // The key pair of the PEM texts. With a passphrase, the first block of keyPEM + certPEM is
  // decrypted with it (RFC 1423: "Proc-Type: 4,ENCRYPTED" and "DEK-Info") and the rest is taken as
  // the certificate text.
  [[nodiscard]] Result<pkg::voq::cert::KeyPair> X509KeyPair(std::string_view certPEM, std::string_view keyPEM,
                                                            std::string_view passphrase) const;
};

// Decrypts a PEM block encrypted the legacy way (RFC 1423) and returns its plain DER bytes.
// Errors read like "x509: decryption password incorrect".
Result<std::string> DecryptPEMBlock(const pkg::voq::cert::PemBlock& block, std::string_view passphrase);

}  // namespace voq::internal::orvanta::certmgmt
