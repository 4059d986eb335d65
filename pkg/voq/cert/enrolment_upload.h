#pragma once
// The enrolment certificate and key as a user hands them to the service, checked before anything
// of them is stored: what is kept must be what the registration can later use.
#include <string_view>

#include "internal/errors/error.h"

namespace voq::pkg::voq::cert {

// One uploaded file: the name the caller gave it (the form field or JSON member, used in the
// refusal text) and its content; empty content means the file was not sent.
struct UploadedFile {
  std::string_view name;
  std::string_view content;
};

// Accepts a certificate that is PEM text holding at least one well-formed X.509 certificate (the
// first one is the enrolment certificate), a key that is PEM text holding an unencrypted private
// key, and, when both are sent, only a key that belongs to the certificate. PEM is text
// (RFC 7468): a file with control bytes (a binary, say) is refused even when a PEM block hides in
// it. Each refusal names the file.
[[nodiscard]] Result<> CheckEnrolmentUpload(UploadedFile certificate, UploadedFile key);

}  // namespace voq::pkg::voq::cert
