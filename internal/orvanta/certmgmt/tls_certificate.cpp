/*
 * Builds the client side of a TLS connection from files. GetTLS collects the trusted roots, reads
 * the certificate and key texts, has X509KeyPair join them into a key pair, and hands everything
 * to TLSConfig with one pinned protocol version. When a passphrase is set, X509KeyPair first sends
 * the key block through DecryptPEMBlock, which checks the header, derives the cipher key, decrypts
 * and strips the padding. Buffers that hold key material are overwritten when their scope ends.
 */
#include "internal/orvanta/certmgmt/tls_certificate.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "internal/gofmt/gofmt.h"
#include "internal/orvanta/certmgmt/logger.h"

namespace voq::internal::orvanta::certmgmt {
namespace {

namespace cert = pkg::voq::cert;

// Key and certificate files are a few kilobytes; anything far larger is not one.
constexpr std::streamsize kMaxPemFileBytes = 4 * 1024 * 1024;

// Reads a whole file; errors read like "open /x: no such file or directory".
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // errno has to be read right after the failed open, before another call can change it. The
    // first letter is lowered, so "No such file or directory" reads "no such file or directory".
    std::string reason = std::strerror(errno);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return Fail("open " + path + ": " + reason);
  }
  std::string content;
  char buffer[8192];
  // The last read usually comes up short and fails although it delivered bytes, so gcount decides
  // too. A file of 10000 bytes gives 8192, then 1808, then 0, which ends the loop.
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    content.append(buffer, static_cast<std::size_t>(file.gcount()));
    // Checked after each block, so the text exceeds the limit by at most one buffer before the
    // read is given up.
    if (static_cast<std::streamsize>(content.size()) > kMaxPemFileBytes) {
      return Fail("read " + path + ": file too large");
    }
  }
  // Reaching the end of the file also sets the fail state; only bad() tells of a real read error.
  if (file.bad()) return Fail("read " + path + ": input/output error");
  return content;
}

int ProtocolVersion(const std::string& version) {
  if (version == "1.0") return TLS1_VERSION;
  if (version == "1.1") return TLS1_1_VERSION;
  if (version == "1.3") return TLS1_3_VERSION;
  return TLS1_2_VERSION;
}

// The legacy PEM ciphers (the ones RFC 1423 tools write).
const EVP_CIPHER* LegacyCipher(std::string_view name) {
  if (name == "DES-CBC") return EVP_des_cbc();
  if (name == "DES-EDE3-CBC") return EVP_des_ede3_cbc();
  if (name == "AES-128-CBC") return EVP_aes_128_cbc();
  if (name == "AES-192-CBC") return EVP_aes_192_cbc();
  if (name == "AES-256-CBC") return EVP_aes_256_cbc();
  return nullptr;
}

// Takes two digits of either case for each byte: "0aFF" gives the bytes 10 and 255. An odd length
// or a foreign character gives nullopt; an empty text gives an empty string, which the IV size
// check refuses later.
std::optional<std::string> DecodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int high = nibble(text[i]), low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

// Wipes secret bytes when it goes out of scope.
struct Wipe {
  // A reference, so the string must be declared before its Wipe: destructors run in reverse order,
  // and the bytes still exist when they are overwritten.
  std::string& bytes;
  // A plain memset on memory that is about to be freed may be optimized away; OPENSSL_cleanse is
  // not.
  ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

Result<std::string> DecryptPEMBlock(const cert::PemBlock& block, std::string_view passphrase) {
  auto dek = block.Header("DEK-Info");
  if (!dek) return Fail("x509: no DEK-Info header in block");
  auto comma = dek->find(',');
  if (comma == std::string::npos) return Fail("x509: malformed DEK-Info header");
  const EVP_CIPHER* cipher = LegacyCipher(std::string_view(*dek).substr(0, comma));
  if (cipher == nullptr) return Fail("x509: unknown encryption mode");
  auto iv = DecodeHex(std::string_view(*dek).substr(comma + 1));
  if (!iv) return Fail("x509: malformed DEK-Info header");
  const int block_size = EVP_CIPHER_get_block_size(cipher);
  // The IV is one cipher block long: 8 bytes for the DES ciphers, 16 for AES. The lower bound of 8
  // keeps the salt read below within the IV.
  if (static_cast<int>(iv->size()) != block_size || iv->size() < 8) return Fail("x509: incorrect IV size");
  // Decryption runs without padding support and so takes whole blocks only: 15 bytes under AES are
  // refused. Empty data passes here and fails at the length check after decryption.
  if (block.Bytes.size() % static_cast<std::size_t>(block_size) != 0) {
    return Fail("x509: encrypted PEM data is not a multiple of the block size");
  }

  // The key is derived the OpenSSL way: MD5 over passphrase and the IV's first 8 bytes as salt.
  std::string key(static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher)), '\0');
  Wipe wipe_key{key};
  const auto* salt = reinterpret_cast<const unsigned char*>(iv->data());
  // The 1 is the number of hash rounds. The null output says that no IV is to be derived, since
  // the header supplies it.
  if (EVP_BytesToKey(cipher, EVP_md5(), salt, reinterpret_cast<const unsigned char*>(passphrase.data()),
                     static_cast<int>(passphrase.size()), 1, reinterpret_cast<unsigned char*>(key.data()),
                     nullptr) <= 0) {
    return Fail(cert::OpenSSLFailure("x509: cannot derive the decryption key"));
  }

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // One block more than the input, the room that EVP_DecryptUpdate may ask for.
  std::string plain(block.Bytes.size() + static_cast<std::size_t>(block_size), '\0');
  Wipe wipe_plain{plain};
  int written = 0, final_written = 0;
  // Padding is checked below, so that a wrong passphrase is reported as such.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()), salt) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                        reinterpret_cast<const unsigned char*>(block.Bytes.data()),
                        static_cast<int>(block.Bytes.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + written, &final_written) != 1) {
    return Fail(cert::OpenSSLFailure("x509: decryption failed"));
  }
  std::size_t length = static_cast<std::size_t>(written + final_written);
  if (length == 0) return Fail("x509: invalid padding");
  // The last byte gives the padding's length, and each padding byte repeats it. If 32 bytes end in
  // five bytes of value 5, the first 27 are returned. Values of 0 or above the block size cannot
  // occur in a correct decryption.
  const auto padding = static_cast<unsigned char>(plain[length - 1]);
  if (padding == 0 || padding > block_size || padding > length) return Fail("x509: decryption password incorrect");
  for (std::size_t i = length - padding; i < length; ++i) {
    if (static_cast<unsigned char>(plain[i]) != padding) return Fail("x509: decryption password incorrect");
  }
  return std::string(plain.data(), length - padding);
}

Result<cert::KeyPair> TLSCertificate::X509KeyPair(std::string_view certPEM, std::string_view keyPEM,
                                                  std::string_view passphrase) const {
  if (passphrase.empty()) return cert::X509KeyPair(certPEM, keyPEM);

  // The key text goes first, so that the first PEM block is the key. With an empty key text the
  // first block is the certificate, which normally has no DEK-Info header and is refused for that.
  std::string joined;
  // Reserving the full size avoids a reallocation between the appends, which would leave a copy of
  // the key that the Wipe does not reach.
  joined.reserve(keyPEM.size() + certPEM.size());
  joined.append(keyPEM).append(certPEM);
  Wipe wipe_joined{joined};
  std::string_view rest;
  auto key_block = cert::DecodePem(joined, &rest);
  if (!key_block) return Fail("tls: failed to find any PEM data in key input");
  Wipe wipe_encrypted{key_block->Bytes};
  auto plain = DecryptPEMBlock(*key_block, passphrase);
  if (!plain) return std::unexpected(plain.error());
  Wipe wipe_plain{*plain};

  // Keeps the block's type but drops its headers, so the encoded text reads as an ordinary
  // unencrypted key.
  cert::PemBlock decrypted{key_block->Type, {}, *plain};
  Wipe wipe_decrypted{decrypted.Bytes};
  std::string key_text = cert::EncodePem(decrypted);
  Wipe wipe_key_text{key_text};
  return cert::X509KeyPair(rest, key_text);
}

Result<cert::TLSConfig> TLSCertificate::GetTLS(int /*port*/, const std::string& /*host*/, const std::string& version,
                                               bool /*flag*/) const {
  cert::CertPoolRef pool;
  if (auto system = cert::SystemCertPool()) {
    pool = std::move(*system);
  } else {
    Logger().Infof("load system cert pool err, msg: %s\n", system.error());
  }
  // Without a system pool the roots start from an empty store, to which the CA file can still be
  // added.
  if (!pool) pool = cert::CertPoolRef(X509_STORE_new());

  if (!CaPath.empty()) {
    if (auto ca = ReadFile(CaPath)) {
      cert::AppendCertsFromPEM(pool.get(), *ca);
    } else {
      Logger().Infof("get cert err, msg: %s\n", ca.error());
    }
  }

  std::optional<cert::KeyPair> certificate;
  // Both paths are needed; with only one set, neither file is read and the configuration has no
  // client certificate.
  if (!CertPath.empty() && !KeyPath.empty()) {
    std::string cert_text, key_text;
    if (auto read = ReadFile(CertPath)) {
      cert_text = std::move(*read);
    } else {
      Logger().Infof("get cert err, msg: %s\n", read.error());
    }
    // A failed read leaves its text empty and goes on, so the error returned is the one from
    // X509KeyPair and the file's own reason stands in the log.
    if (auto read = ReadFile(KeyPath)) {
      key_text = std::move(*read);
    } else {
      Logger().Infof("get key err, msg: %s\n", read.error());
    }
    Wipe wipe_key{key_text};
    auto pair = X509KeyPair(cert_text, key_text, Passphrase ? std::string_view(*Passphrase) : std::string_view());
    if (!pair) return std::unexpected(pair.error());
    certificate = std::move(*pair);
  }

  const int pinned = ProtocolVersion(version);
  // The same version as minimum and maximum leaves no room for negotiation.
  return cert::TLSConfig::Make(std::move(pool), std::move(certificate), pinned, pinned);
}

}  // namespace voq::internal::orvanta::certmgmt
