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

// The subject attribute under which enrolment certificates carry the device's details as JSON.
inline constexpr const char* kPersonalInfoAttribute = "0.9.2342.19200300.100.1.53";

// An enrolment certificate as the cloud signs it, valid from an hour ago for a year: CN the device
// id, O the project's organisation, and personal_info (the JSON text {"model_name","mac",
// "serial_number"}) under kPersonalInfoAttribute.
[[nodiscard]] Result<IssuedCertificate> IssueEnrolmentCertificate(const std::string& device_id,
                                                                  const std::string& organization,
                                                                  const std::string& personal_info,
                                                                  const std::string& ca_cert_pem,
                                                                  const std::string& ca_key_pem);

// The whole text of a file (a CA's certificate or key); "cannot read <path>" when it cannot be read.
[[nodiscard]] Result<std::string> ReadTextFile(const std::string& path);

}  // namespace voq::testing::fakecloud
