#pragma once
// The service's persisted record, "voq.json" in the certificate folder: the connection switch and
// timing, where the enrolment certificate and key are (as PEM files there and as entries of the
// platform's secrets service) with what the certificate says, and the live connection state.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace voq::pkg::voq {

inline constexpr const char* kSettingFile = "voq.json";
inline constexpr const char* kEnrollCertFile = "enroll.crt";
inline constexpr const char* kEnrollKeyFile = "enroll.key";
// How the enrolment pair is named in the secrets service.
inline constexpr const char* kCertSourceName = "Zelkor VOQ Client";
inline constexpr const char* kCertDisplayName = "VOQ device Enroll";

struct connection {
  bool Enable = false;             // "enable": the cloud connection is switched on
  std::int64_t RetryDelaySec = 0;  // "retryDelaySec": seconds between connection attempts
  std::string JexTarget{};         // "jexTarget": "stage", "develop", anything else production
};

// The longest pause between connection attempts that the record takes: 68 years is no setting, and
// a second count past it leaves the range of the clocks the pause is measured with. 0 waits the
// built-in pause.
inline constexpr std::int64_t kMaxRetryDelaySec = 2147483647;
[[nodiscard]] constexpr bool ValidRetryDelaySec(std::int64_t seconds) {
  return seconds >= 0 && seconds <= kMaxRetryDelaySec;
}

// What the enrolment certificate says (filled by certificate::check).
struct certificateInfo {
  // The subject's common name. Never written to the file: it is read from the certificate again
  // after every load.
  std::string deviceID{};
  std::string Org{};           // "organization": the subject's first organisation
  std::string IssuerCN{};      // "issuerCN"
  std::string NotBefore{};     // "notBefore", a time text
  std::string NotAfter{};      // "notAfter", a time text
  std::string ModelName{};     // "modelName"
  std::string MacAddress{};    // "macAddress"
  std::string SerialNumber{};  // "serialNumber"
};

struct certificate {
  std::string CaCertFile{};  // "caCertFile": "enroll.crt" once one is known
  std::string CaCertID{};    // "caCertID": the certificate's entry in the secrets service
  std::string CaPkFile{};    // "caPkFile": "enroll.key" once one is known
  std::string CaPkID{};      // "caPkID": the key's entry in the secrets service
  certificateInfo CertificateInfo{};

  // Fills CertificateInfo from the enrolment certificate in the secrets service. On an error
  // (the entry cannot be fetched, the text holds no certificate) nothing changes.
  Result<> check();
  // Imports "enroll.crt" and "enroll.key" of the certificate folder into the secrets service and
  // records the file names and the entries' ids.
  Result<> loadEnrollCerts();
};

// The live connection state (cleared at every load).
struct connectionStatus {
  std::string ProjectName{};           // "projectName"
  std::string ProjectID{};             // "projectID"
  std::string Status{};                // "status": "", "connecting", "connected", "disconnect", "connectFailure"
  std::string Message{};               // "message"
  std::string LastConnectedTime{};     // "lastConnectedTime"
  std::string LastConnectTime{};       // "lastConnectTime"
  std::string LastDisconnectTime{};    // "lastDisconnectTime"
  std::string StatuslastUpdateTime{};  // "statuslastUpdateTime"
};

// The JSON object that the enrolment certificate carries in its subject.
struct personalInfo {
  std::string ModelName{};     // "model_name"
  std::string MacAddress{};    // "mac"
  std::string SerialNumber{};  // "serial_number"
};

struct Setting {
  bool Ready = false;             // "ready": the cloud connection may be configured
  connection Conn{};              // "connection"
  certificate Certificates{};     // "certificates"
  connectionStatus ConnStatus{};  // "connectionStatus"
};

// Enable false, retry every 10 s, target "prod", everything else empty.
[[nodiscard]] Setting DefaultSetting();

// The JSON form, keys in field order (the device id is left out).
[[nodiscard]] nlohmann::ordered_json ToJSON(const Setting& setting);
[[nodiscard]] nlohmann::ordered_json ToJSON(const connectionStatus& status);
// The record's text as the agent writes JSON (<, > and & escaped as \u003c ...): indented by two
// spaces per level, or compact with indent < 0.
[[nodiscard]] std::string EncodeSetting(const Setting& setting, int indent);
// Reads a record from JSON text into a fresh (all-zero) record. Unknown members are ignored and
// absent or null ones stay zero; text that is not JSON, or a member of the wrong type, is an error.
[[nodiscard]] Result<Setting> DecodeSetting(std::string_view text);

// The record to start with: "voq.json" repaired and reconciled with the secrets service (the
// default record when the file is missing or broken). Never fails.
[[nodiscard]] Setting loadConf();
// Writes "voq.json" indented and logs it.
Result<> saveConf(const Setting& setting);
// Reconciles the record's certificate part with the secrets service and returns the result.
[[nodiscard]] Setting checkConfCerts(Setting setting);

}  // namespace voq::pkg::voq
