#include "pkg/voq/cert/enrolment_upload.h"

#include <optional>
#include <string>
#include <utility>

#include "pkg/voq/cert/key_pair.h"

namespace voq::pkg::voq::cert {
namespace {

// PEM files are 7-bit text with line ends; explanatory text around the blocks may be UTF-8. Any
// other control byte means the file is not a text file at all.
bool IsPemTextFile(std::string_view content) {
  for (const char c : content) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\n' || byte == '\r' || byte == '\t') continue;
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

Result<> RefuseUpload(std::string_view name, std::string_view what, std::string_view reason = {}) {
  std::string text = std::string(name) + " is not " + std::string(what);
  if (!reason.empty()) text += ": " + std::string(reason);
  return Fail(text);
}

}  // namespace

Result<> CheckEnrolmentUpload(UploadedFile certificate, UploadedFile key) {
  std::optional<X509Ref> leaf;
  if (!certificate.content.empty()) {
    if (!IsPemTextFile(certificate.content)) return RefuseUpload(certificate.name, "a PEM text file");
    auto chain = ParseCertificateChain(certificate.content);
    if (!chain) return RefuseUpload(certificate.name, "a PEM certificate", chain.error().message());
    leaf = std::move(chain->front());
  }
  if (!key.content.empty()) {
    if (!IsPemTextFile(key.content)) return RefuseUpload(key.name, "a PEM text file");
    auto parsed = ParsePrivateKey(key.content);
    if (!parsed) return RefuseUpload(key.name, "a PEM private key", parsed.error().message());
    if (leaf && !KeyBelongsTo(*leaf, *parsed)) {
      return Fail(std::string(key.name) + " does not belong to the certificate in " + std::string(certificate.name));
    }
  }
  return {};
}

}  // namespace voq::pkg::voq::cert
