#include "pkg/voq/cert/enrolment_upload.h"

#include <openssl/err.h>

#include <optional>
#include <string>
#include <utility>

#include "pkg/voq/cert/key_pair.h"
#include "pkg/voq/cert/pem.h"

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

std::unexpected<Error> RefuseUpload(std::string_view name, std::string_view what, std::string_view reason = {}) {
  std::string text = std::string(name) + " is not " + std::string(what);
  if (!reason.empty()) text += ": " + std::string(reason);
  return Fail(text);
}

std::unexpected<Error> RefuseExtra(std::string_view name, std::string_view what) {
  return Fail(std::string(name) + " holds more than certificates: " + std::string(what));
}

std::unexpected<Error> RefuseExtraKey(std::string_view name, std::string_view what) {
  return Fail(std::string(name) + " holds more than its private key: " + std::string(what));
}

// Whether the DER bytes are one certificate and nothing after it: the parser stops at the end of
// the first structure, so bytes appended inside a block would ride along unseen.
bool IsOneCertificate(const std::string& der) {
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* p = begin;
  X509Ref parsed(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  return parsed && p == begin + der.size();
}

// The certificate file goes to the secrets service and to the certificate folder exactly as sent,
// and other programs read it there: it may hold certificate blocks and the blanks between them,
// nothing a reader could take for something else.
Result<> OnlyCertificates(UploadedFile certificate) {
  const auto blocks = DecodeOnlyPem(certificate.content);
  if (!blocks) return RefuseExtra(certificate.name, "text outside its PEM blocks");
  if (blocks->size() > kMaxEnrolmentCertificates) {
    return Fail(std::string(certificate.name) + " holds more than " + std::to_string(kMaxEnrolmentCertificates) +
                " certificates: the enrolment certificate and its chain are fewer");
  }
  std::size_t number = 0;
  for (const PemBlock& block : *blocks) {
    ++number;
    if (block.Type != "CERTIFICATE") return RefuseExtra(certificate.name, "a \"" + block.Type + "\" block");
    if (!block.Headers.empty()) {
      return RefuseExtra(certificate.name, "headers in certificate block " + std::to_string(number));
    }
    if (!IsOneCertificate(block.Bytes)) {
      return RefuseExtra(certificate.name, "bytes after the certificate in block " + std::to_string(number));
    }
  }
  return {};
}

Result<X509Ref> ReadCertificate(UploadedFile certificate) {
  if (!IsPemTextFile(certificate.content)) return RefuseUpload(certificate.name, "a PEM text file");
  auto chain = ParseCertificateChain(certificate.content);
  if (!chain) return RefuseUpload(certificate.name, "a PEM certificate", chain.error().message());
  if (auto only = OnlyCertificates(certificate); !only) return std::unexpected(only.error());
  return std::move(chain->front());
}

// The key file is stored as sent, like the certificate file, and the registration reads the first
// key in it: it may hold one private key block, with blanks around it, and nothing else.
Result<> OnlyOneKey(UploadedFile key) {
  const auto blocks = DecodeOnlyPem(key.content);
  if (!blocks) return RefuseExtraKey(key.name, "text outside its PEM block");
  if (blocks->size() > 1) {
    for (const PemBlock& block : *blocks) {
      if (!IsPrivateKeyType(block.Type)) return RefuseExtraKey(key.name, "a \"" + block.Type + "\" block");
    }
    return RefuseExtraKey(key.name, "a second private key");
  }
  const PemBlock& block = blocks->front();
  if (!block.Headers.empty()) return RefuseExtraKey(key.name, "headers in its block");
  const auto* begin = reinterpret_cast<const unsigned char*>(block.Bytes.data());
  const unsigned char* p = begin;
  PrivateKeyRef parsed(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(block.Bytes.size())));
  ERR_clear_error();
  if (!parsed || p != begin + block.Bytes.size()) return RefuseExtraKey(key.name, "bytes after the key in its block");
  return {};
}

Result<PrivateKeyRef> ReadKey(UploadedFile key) {
  if (!IsPemTextFile(key.content)) return RefuseUpload(key.name, "a PEM text file");
  auto parsed = ParsePrivateKey(key.content);
  if (!parsed) return RefuseUpload(key.name, "a PEM private key", parsed.error().message());
  if (auto only = OnlyOneKey(key); !only) return std::unexpected(only.error());
  return std::move(*parsed);
}

}  // namespace

Result<> CheckEnrolmentUpload(UploadedFile certificate, UploadedFile key) {
  std::optional<X509Ref> leaf;
  if (!certificate.content.empty()) {
    auto read = ReadCertificate(certificate);
    if (!read) return std::unexpected(read.error());
    leaf = std::move(*read);
  }
  if (!key.content.empty()) {
    auto read = ReadKey(key);
    if (!read) return std::unexpected(read.error());
    if (leaf && !KeyBelongsTo(*leaf, *read)) {
      return Fail(std::string(key.name) + " does not belong to the certificate in " + std::string(certificate.name));
    }
  }
  return {};
}

Result<> CheckCertificateAgainstStoredKey(UploadedFile certificate, std::string_view storedKey) {
  auto leaf = ReadCertificate(certificate);
  if (!leaf) return std::unexpected(leaf.error());
  auto key = ParsePrivateKey(storedKey);
  if (!key) {
    return Fail(std::string(certificate.name) + " cannot be matched: the stored key is unusable (" +
                key.error().message() + "); send the certificate and its key together");
  }
  if (!KeyBelongsTo(*leaf, *key)) return Fail(std::string(certificate.name) + " does not belong to the stored key");
  return {};
}

Result<> CheckKeyAgainstStoredCertificate(UploadedFile key, std::string_view storedCertificate) {
  auto parsed = ReadKey(key);
  if (!parsed) return std::unexpected(parsed.error());
  auto chain = ParseCertificateChain(storedCertificate);
  if (!chain) {
    return Fail(std::string(key.name) + " cannot be matched: the stored certificate is unusable (" +
                chain.error().message() + "); send the key and its certificate together");
  }
  if (!KeyBelongsTo(chain->front(), *parsed)) {
    return Fail(std::string(key.name) + " does not belong to the stored certificate");
  }
  return {};
}

}  // namespace voq::pkg::voq::cert
