/*
 * Brings the enrolment certificate and key from disk into the certificate manager, and reads
 * identity and validity out of the stored certificate. loadEnrollCerts imports the two files and
 * keeps the ids it gets back; check then fetches the certificate by CaCertID, decodes PEM to DER
 * to X509, and fills CertificateInfo. That id has to be set before check can find anything. The
 * free functions supply the pieces: names, the personal info attribute, and one common text form
 * for times.
 */
#include "pkg/voq/cert.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <array>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "internal/gofmt/gofmt.h"
#include "internal/orvanta/certmgmt/secrets.h"
#include "pkg/voq/cert/pem.h"
#include "pkg/voq/conf.h"
#include "pkg/voq/conf/conf.h"
#include "pkg/voq/conf/files.h"
#include "pkg/voq/logger.h"

namespace voq::pkg::voq {
namespace {

namespace certmgmt = internal::orvanta::certmgmt;

// Indexed by tm_mon, which counts from 0. A fixed table keeps the names English whatever the
// locale.
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Lets a unique_ptr own the certificate, so it is freed on every way out of check.
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

// The attribute's value when it is one of the directory string types; nullopt for any other
// encoding (a number, raw bytes), which names do not count as text.
std::optional<std::string> TextValue(const X509_NAME_ENTRY* entry) {
  // Still owned by the entry, so it is not freed here.
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
  switch (ASN1_STRING_type(value)) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_T61STRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_VISIBLESTRING:
      break;
    default:
      return std::nullopt;
  }
  // OpenSSL allocates this buffer on success, and it must go back through OPENSSL_free once the
  // text is copied. A negative length means the conversion failed.
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

// The common name (the last one, when a name repeats it) and the first organisation.
struct NameParts {
  std::string CommonName;
  // Optional so that an organisation that is present but empty still counts as the first one.
  std::optional<std::string> Organization;
};

// Goes through the entries in order. CN=a, O=x, CN=b, O=y gives the common name "b" and the
// organisation "x"; a name without a common name leaves that field empty.
NameParts ReadName(const X509_NAME* name) {
  NameParts parts;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
    if (nid != NID_commonName && nid != NID_organizationName) continue;
    auto text = TextValue(entry);
    // An entry that is not text is passed over, so it cannot wipe out an earlier value.
    if (!text) continue;
    if (nid == NID_commonName) {
      parts.CommonName = std::move(*text);
    } else if (!parts.Organization) {
      parts.Organization = std::move(*text);
    }
  }
  return parts;
}

// The fields are in GMT, as certificates store them, and are not converted to local time as in
// localTimeText. A missing or unreadable time gives an empty text.
std::string ValidityText(const ASN1_TIME* time) {
  std::tm fields{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &fields) != 1) return {};
  return timeText(fields);
}

// The members of the personalInfo JSON that decode; a text that is no JSON object gives none.
personalInfo DecodePersonalInfo(const std::string& text) {
  personalInfo info;
  // With exceptions switched off, malformed text yields a discarded value, which the object test
  // below also rejects.
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_object()) return info;
  // A member that is absent or not a string leaves its field at the default, so one bad member
  // does not spoil the others.
  auto take = [&document](const char* member, std::string& field) {
    const auto found = document.find(member);
    if (found != document.end() && found->is_string()) field = found->get<std::string>();
  };
  take("model_name", info.ModelName);
  take("mac", info.MacAddress);
  take("serial_number", info.SerialNumber);
  return info;
}

}  // namespace

// Day 5 of month 0 in year 124 at 9:07:03 gives "Jan  5, 2024 09:07:03": the day is padded with a
// blank, the clock with zeros. The text names no time zone.
std::string timeText(const std::tm& time) {
  // A month outside 0 to 11 falls back to January, which keeps the index inside the table.
  const int month = time.tm_mon >= 0 && time.tm_mon < 12 ? time.tm_mon : 0;
  return internal::gofmt::Sprintf("%s %2d, %04d %02d:%02d:%02d", kMonths[static_cast<std::size_t>(month)], time.tm_mday,
                                  time.tm_year + 1900, time.tm_hour, time.tm_min, time.tm_sec);
}

std::string localTimeText(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm fields{};
  ::localtime_r(&seconds, &fields);
  return timeText(fields);
}

// Follows ReadName: the last common name wins, and the result is empty when there is none.
std::string subjectCommonName(const X509* certificate) {
  return ReadName(X509_get_subject_name(certificate)).CommonName;
}

// Gives the text of the last subject entry whose object id is kPersonalInfoOID, or an empty string
// when no such entry holds text.
std::string getPersonalSignature(const X509* certificate) {
  std::string signature;
  const X509_NAME* subject = X509_get_subject_name(certificate);
  const int count = X509_NAME_entry_count(subject);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    char oid[80] = {};
    // The final 1 asks for the dotted number even if OpenSSL knows a name for the object, so the
    // comparison does not depend on registered names.
    if (OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(entry), 1) <= 0) continue;
    if (std::string_view(oid) != kPersonalInfoOID) continue;
    if (auto text = TextValue(entry)) signature = std::move(*text);
  }
  return signature;
}

// CertificateInfo is touched only once the certificate has been parsed; each earlier failure
// returns with the old values in place.
Result<> certificate::check() {
  auto text = certmgmt::GetCert(CaCertID);
  if (!text) {
    Logger().Warn(text.error().message());
    return std::unexpected(text.error());
  }
  const auto block = cert::DecodePem(*text);
  if (!block) return Fail("decode enroll cert failed");
  // d2i_X509 moves the pointer it is given forward, so it gets this separate variable. The bytes
  // still belong to block.
  const auto* der = reinterpret_cast<const unsigned char*>(block->Bytes.data());
  std::unique_ptr<X509, X509Free> parsed(d2i_X509(nullptr, &der, static_cast<long>(block->Bytes.size())));
  if (!parsed) return Fail("parse enroll cert failed, err:x509: malformed certificate");

  certificateInfo& info = CertificateInfo;
  info.IssuerCN = ReadName(X509_get_issuer_name(parsed.get())).CommonName;
  info.NotBefore = ValidityText(X509_get0_notBefore(parsed.get()));
  info.NotAfter = ValidityText(X509_get0_notAfter(parsed.get()));
  const NameParts subject = ReadName(X509_get_subject_name(parsed.get()));
  info.deviceID = subject.CommonName;
  info.Org = subject.Organization.value_or("");

  const std::string signature = getPersonalSignature(parsed.get());
  // Without the attribute, the three fields below keep what they held before. With an attribute
  // that is not a JSON object, they are overwritten with the defaults of personalInfo.
  if (!signature.empty()) {
    const personalInfo personal = DecodePersonalInfo(signature);
    info.ModelName = personal.ModelName;
    info.MacAddress = personal.MacAddress;
    info.SerialNumber = personal.SerialNumber;
  }
  return {};
}

// Reads both files before changing any member, so a missing file leaves the object as it was. The
// file names are set before the import and stay set even if it fails.
Result<> certificate::loadEnrollCerts() {
  const std::filesystem::path folder = conf::CertFolderPath();
  auto cert_text = conf::ReadFile((folder / kEnrollCertFile).string());
  if (!cert_text) return std::unexpected(cert_text.error());
  auto key_text = conf::ReadFile((folder / kEnrollKeyFile).string());
  if (!key_text) return std::unexpected(key_text.error());
  CaCertFile = kEnrollCertFile;
  CaPkFile = kEnrollKeyFile;

  // The file texts are moved into the request, so cert_text and key_text must not be used after
  // this.
  const certmgmt::ImportCertResult imported = certmgmt::ImportCert({.Name = "voq_device_x509",
                                                                    .DisplayName = kCertDisplayName,
                                                                    .SourceName = kCertSourceName,
                                                                    .CertName = kEnrollCertFile,
                                                                    .Cert = std::move(*cert_text),
                                                                    .KeyName = kEnrollKeyFile,
                                                                    .Key = std::move(*key_text)});
  if (imported.error) return std::unexpected(*imported.error);
  // An import that reports no id keeps the one already known, for the certificate and the key
  // separately.
  if (!imported.CertID.empty()) CaCertID = imported.CertID;
  if (!imported.KeyID.empty()) CaPkID = imported.KeyID;
  return {};
}

}  // namespace voq::pkg::voq
