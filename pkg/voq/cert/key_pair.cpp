/*
 * Turns PEM text into OpenSSL certificate and key objects and checks that the two fit. PEM
 * decoding yields DER blocks, which are picked by block type and then parsed; the first
 * certificate of the result is the one a key is compared with. Each parse or comparison is
 * followed by clearing the thread's OpenSSL error queue, so failures travel only in the return
 * values.
 */
#include "pkg/voq/cert/key_pair.h"

#include <openssl/err.h>

#include <string>

#include "pkg/voq/cert/pem.h"

namespace voq::pkg::voq::cert {
namespace {

// Joins with blanks and no quotes: {"EC PARAMETERS", "CERTIFICATE"} gives [EC PARAMETERS
// CERTIFICATE].
std::string TypeList(const std::vector<std::string>& types) {
  std::string text = "[";
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i > 0) text += " ";
    text += types[i];
  }
  return text + "]";
}

X509Ref ParseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* parsed = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // A failed parse leaves entries in the thread's error queue, where a later OpenSSL call could be
  // blamed for them; the caller sees a null reference instead.
  ERR_clear_error();
  return X509Ref(parsed);
}

}  // namespace

Result<std::vector<X509Ref>> ParseCertificateChain(std::string_view certPEM) {
  std::vector<X509Ref> chain;
  std::vector<std::string> certificate_ders;
  std::vector<std::string> skipped;
  for (auto& block : DecodeAllPem(certPEM)) {
    if (block.Type == "CERTIFICATE") {
      certificate_ders.push_back(std::move(block.Bytes));
    } else {
      skipped.push_back(block.Type);
    }
  }
  if (certificate_ders.empty()) {
    if (skipped.empty()) return Fail("tls: failed to find any PEM data in certificate input");
    for (const auto& type : skipped) {
      if (IsPrivateKeyType(type)) {
        return Fail(
            "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs may "
            "have been switched");
      }
    }
    return Fail(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
        "following types: " +
        TypeList(skipped));
  }
  // One malformed certificate fails the whole chain. The list is not empty here, so a returned
  // chain has a front(), which callers take without checking.
  for (const auto& der : certificate_ders) {
    X509Ref certificate = ParseCertificate(der);
    if (!certificate) return Fail("x509: malformed certificate");
    chain.push_back(std::move(certificate));
  }
  return chain;
}

bool IsPrivateKeyType(std::string_view type) {
  // The blank in the suffix matters: "EC PRIVATE KEY" matches, "XPRIVATE KEY" does not. "ENCRYPTED
  // PRIVATE KEY" matches too and is refused later, by the parse.
  return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY");
}

Result<PrivateKeyRef> ParsePrivateKey(std::string_view keyPEM) {
  std::optional<PemBlock> key_block;
  std::vector<std::string> skipped;
  for (auto& block : DecodeAllPem(keyPEM)) {
    if (IsPrivateKeyType(block.Type)) {
      key_block = std::move(block);
      // Later blocks are not looked at, so if this key fails to parse, a second one is not tried.
      break;
    }
    skipped.push_back(block.Type);
  }
  if (!key_block) {
    if (skipped.empty()) return Fail("tls: failed to find any PEM data in key input");
    for (const auto& type : skipped) {
      if (type == "CERTIFICATE")
        return Fail("tls: found a certificate rather than a key in the PEM for the private key");
    }
    return Fail(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM blocks of "
        "the following types: " +
        TypeList(skipped));
  }
  // The DER is parsed directly: an encrypted block never reaches a password prompt, it just fails.
  const auto* p = reinterpret_cast<const unsigned char*>(key_block->Bytes.data());
  PrivateKeyRef key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_block->Bytes.size())));
  ERR_clear_error();
  if (!key) return Fail("tls: failed to parse private key");
  return key;
}

bool KeyBelongsTo(const X509Ref& certificate, const PrivateKeyRef& key) {
  // Compares public parts; any result but 1, be it different values or different key types, counts
  // as not belonging.
  const bool matches = X509_check_private_key(certificate.get(), key.get()) == 1;
  ERR_clear_error();
  return matches;
}

Result<KeyPair> X509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  KeyPair pair;
  auto chain = ParseCertificateChain(certPEM);
  if (!chain) return std::unexpected(chain.error());
  pair.Certificate = std::move(*chain);
  auto key = ParsePrivateKey(keyPEM);
  if (!key) return std::unexpected(key.error());
  pair.PrivateKey = std::move(*key);
  if (!KeyBelongsTo(pair.Certificate.front(), pair.PrivateKey)) {
    return Fail("tls: private key does not match public key");
  }
  return pair;
}

}  // namespace voq::pkg::voq::cert
