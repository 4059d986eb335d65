/*
 * Builds X.509 certificates in memory with OpenSSL and returns them as PEM text together with
 * their private key. IssueCertificate works in a fixed order: key and empty certificate, issuer,
 * serial, validity, subject, extensions, and the signature last, because it covers everything set
 * before it. IssueEnrolmentCertificate only fills in a CertificateSpec and passes it on. The
 * OpenSSL objects sit in unique_ptr aliases, so an early error return releases whatever was made
 * up to then.
 */
#include "testing/fakecloud/certificate_issuer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace voq::testing::fakecloud {
namespace {

// The free function is a template argument rather than a stored pointer, so the aliases below need
// no deleter passed when they are constructed.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* pointer) const { Free(pointer); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// Reports the oldest entry of the thread's error queue, which is the first failure and usually the
// cause, then empties the queue so that a later error does not show a leftover.
Error OpenSSLError(const std::string& what) {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  return Error(what + ": " + text);
}

// The BIO reads the string's own bytes without copying them, so the text must outlive it.
BioPtr MemoryOf(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The pointer leads into the BIO's own buffer, which is not null-terminated; hence the explicit
// length, and a copy that outlives the BIO.
std::string TextOf(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_ctrl(bio, BIO_CTRL_INFO, 0, &data);  // BIO_get_mem_data, without its C cast
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

Result<IssuedCertificate> IssueCertificate(const CertificateSpec& spec) {
  KeyPtr key(EVP_EC_gen("P-256"));
  CertPtr cert(X509_new());
  if (!key || !cert) return std::unexpected(OpenSSLError("key generation"));

  KeyPtr ca_key;
  CertPtr ca_cert;
  // The certificate text alone decides: if it is empty, both pointers stay null, which means
  // self-signed further down; if it is set, the key must parse too.
  if (!spec.ca_cert_pem.empty()) {
    BioPtr cert_in = MemoryOf(spec.ca_cert_pem);
    BioPtr key_in = MemoryOf(spec.ca_key_pem);
    ca_cert.reset(PEM_read_bio_X509(cert_in.get(), nullptr, nullptr, nullptr));
    ca_key.reset(PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr));
    if (!ca_cert || !ca_key) return std::unexpected(OpenSSLError("issuer"));
  }

  // The field counts from zero, so 2 stands for version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  // A random 64-bit serial, so that certificates of one issuer never collide across runs.
  unsigned char serial_bytes[8];
  RAND_bytes(serial_bytes, sizeof serial_bytes);
  // With the top bit clear the positive number fits in eight DER bytes: a first byte of 0xff
  // becomes 0x7f, where 0xff would need a zero byte in front.
  serial_bytes[0] &= 0x7f;
  BignumPtr serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  IntegerPtr serial_number(BN_to_ASN1_INTEGER(serial.get(), nullptr));
  X509_set_serialNumber(cert.get(), serial_number.get());
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), std::chrono::system_clock::to_time_t(spec.not_before));
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), std::chrono::system_clock::to_time_t(spec.not_after));
  X509_set_pubkey(cert.get(), key.get());

  // This is the certificate's own name object, so entries go straight into it and it must not be
  // freed here.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  for (const auto& attribute : spec.subject) {
    ObjectPtr type(OBJ_txt2obj(attribute.type.c_str(), 0));
    if (!type) return std::unexpected(OpenSSLError("subject attribute " + attribute.type));
    const auto* value = reinterpret_cast<const unsigned char*>(attribute.value.data());
    // Position -1 appends and the final 0 starts a new name component, which keeps order and
    // repeated attributes.
    if (X509_NAME_add_entry_by_OBJ(subject, type.get(), MBSTRING_UTF8, value, static_cast<int>(attribute.value.size()),
                                   -1, 0) != 1) {
      return std::unexpected(OpenSSLError("subject attribute " + attribute.type));
    }
  }
  // The name is copied, so this has to follow the loop: earlier, a self-signed certificate would
  // get an incomplete issuer.
  X509_set_issuer_name(cert.get(), ca_cert ? X509_get_subject_name(ca_cert.get()) : subject);

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The "hash" identifier is computed from the public key of the subject certificate given here,
  // so the key must already be set.
  X509V3_set_ctx(&context, ca_cert ? ca_cert.get() : cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::vector<std::pair<int, const char*>> extensions = {
      {NID_basic_constraints, spec.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE"},
      {NID_key_usage, spec.is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature"},
      {NID_subject_key_identifier, "hash"},
  };
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) return std::unexpected(OpenSSLError("certificate extension"));
    X509_add_ext(cert.get(), extension, -1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(extension);
  }
  // Returns the signature's length, with 0 for failure, unlike the calls that return 1.
  if (X509_sign(cert.get(), ca_key ? ca_key.get() : key.get(), EVP_sha256()) == 0) {
    return std::unexpected(OpenSSLError("certificate signing"));
  }

  BioPtr cert_out(BIO_new(BIO_s_mem()));
  BioPtr key_out(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(cert_out.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(OpenSSLError("PEM encoding"));
  }
  return IssuedCertificate{.cert_pem = TextOf(cert_out.get()), .key_pem = TextOf(key_out.get())};
}

Result<IssuedCertificate> IssueEnrolmentCertificate(const std::string& device_id, const std::string& organization,
                                                    const std::string& personal_info, const std::string& ca_cert_pem,
                                                    const std::string& ca_key_pem) {
  // One clock reading serves both bounds, so they lie exactly 8761 hours apart. Starting an hour
  // back tolerates a peer whose clock is slightly behind.
  const auto now = std::chrono::system_clock::now();
  return IssueCertificate({.subject = {{"CN", device_id}, {"O", organization}, {kPersonalInfoAttribute, personal_info}},
                           .not_before = now - std::chrono::hours(1),
                           .not_after = now + std::chrono::hours(24 * 365),
                           .ca_cert_pem = ca_cert_pem,
                           .ca_key_pem = ca_key_pem});
}

Result<std::string> ReadTextFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return Fail("cannot read " + path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace voq::testing::fakecloud
