#pragma once
// Certificates made in-process for tests and for the fake cloud's enrolments: a fresh P-256 key, a
// subject built attribute by attribute (in the order given, so a test can repeat an attribute or
// leave one out), exact validity bounds, signed by a CA given as PEM texts or self-signed.
#include <chrono>
#include <string>
#include <vector>

#include "internal/errors/error.h"

namespace voq::testing::fakecloud {

struct SubjectAttribute {
  std::string type;   // a short name ("CN", "O", "OU") or a dotted object identifier
  std::string value;  // written as a UTF8String
};

struct CertificateSpec {
  std::vector<SubjectAttribute> subject{};
  std::chrono::system_clock::time_point not_before{};
  std::chrono::system_clock::time_point not_after{};
  // The issuer; both empty for a self-signed certificate.
  std::string ca_cert_pem{};
  std::string ca_key_pem{};
  bool is_ca = false;
};

struct IssuedCertificate {
  std::string cert_pem;
  std::string key_pem;
};

[[nodiscard]] Result<IssuedCertificate> IssueCertificate(const CertificateSpec& spec);

}  // namespace voq::testing::fakecloud
