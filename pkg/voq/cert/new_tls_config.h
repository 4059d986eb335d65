#pragma once
// The TLS client configuration built from PEM texts in memory (the enrolment certificate of the
// registration request).
#include <string_view>

#include "internal/errors/error.h"
#include "pkg/voq/cert/tls_config.h"

namespace voq::pkg::voq::cert {

// Trusts the system pool plus the certificates of caPEM, presents the pair of certPEM and keyPEM when
// both are given, verifies the server, and leaves the protocol versions at the library's defaults.
// A system pool that cannot be loaded is written to the plain log and replaced by an empty pool.
Result<TLSConfig> NewTLSConfig(std::string_view caPEM, std::string_view certPEM, std::string_view keyPEM);

}  // namespace voq::pkg::voq::cert
