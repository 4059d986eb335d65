#pragma once
// The enrolment certificate and key as a user hands them to the service, checked before anything
// of them is stored: what is kept must be what the registration can later use.
#include <cstddef>
#include <string_view>

#include "internal/errors/error.h"

namespace voq::pkg::voq::cert {

// One uploaded file: the name the caller gave it (the form field or JSON member, used in the
// refusal text) and its content; empty content means the file was not sent.
struct UploadedFile {
  std::string_view name;
  std::string_view content;
};

// The most certificates a certificate file may hold: the enrolment certificate and the chain up to
// its root, which real chains keep to two to four.
inline constexpr std::size_t kMaxEnrolmentCertificates = 10;

// Accepts a certificate file that holds well-formed X.509 certificates in PEM and nothing else (the
// first one is the enrolment certificate, any others its chain; at most kMaxEnrolmentCertificates),
// a key file that holds one unencrypted private key in PEM and nothing else (blanks around it
// aside), and, when both are sent, only a key that belongs to the certificate.
// The certificate file is stored as sent: text around its blocks, blocks of another kind (a key, an
// archive) and bytes after a certificate inside its block are refused. PEM is text (RFC 7468): a
// file with control bytes (a binary, say) is refused even when a PEM block hides in it. Each
// refusal names the file.
[[nodiscard]] Result<> CheckEnrolmentUpload(UploadedFile certificate, UploadedFile key);

// A certificate sent without its key must belong to the key already stored (the secrets service's
// whole answer for it), and a key sent alone to the stored certificate: the registration signs in
// with the two together. The refusal names the file sent.
[[nodiscard]] Result<> CheckCertificateAgainstStoredKey(UploadedFile certificate, std::string_view storedKey);
[[nodiscard]] Result<> CheckKeyAgainstStoredCertificate(UploadedFile key, std::string_view storedCertificate);

}  // namespace voq::pkg::voq::cert
