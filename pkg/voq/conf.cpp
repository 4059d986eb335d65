/*
 * Turns the settings record into JSON text and back, and at start brings the stored record into
 * line with the secrets service. loadConf reads and decodes the file, corrects the retry delay,
 * refreshes or reimports the certificate, clears the live state and ends in checkConfCerts, which
 * may reset or adopt the certificate part. Later writes go through saveConf, while an unreadable
 * file is replaced directly with compact defaults. No record is kept here: the callers own it, and
 * the state that lasts is the file and the secrets service.
 */
#include "pkg/voq/conf.h"

#include <filesystem>

#include "internal/gofmt/gofmt.h"
#include "internal/orvanta/certmgmt/secrets.h"
#include "pkg/voq/conf/conf.h"
#include "pkg/voq/conf/files.h"
#include "pkg/voq/logger.h"

namespace voq::pkg::voq {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
namespace certmgmt = internal::orvanta::certmgmt;

// Others may read the file by its mode: it names the key file and the key's entry but never holds
// key text.
constexpr auto kSettingFileMode = std::filesystem::perms(0644);

// The folder is asked for at each call and not stored, so a folder replaced by a test takes effect
// at once.
std::string SettingPath() {
  return (std::filesystem::path(conf::CertFolderPath()) / kSettingFile).string();
}

// Decoding the way the agent's files were always read: members by exact name, unknown ones
// skipped, null or absent ones left as they are, and a value of the wrong type an error.
class Decoder {
 public:
  // The object at `member` of `object`, or nullptr when absent or null.
  const json* Object(const json& object, const char* member) {
    const json* value = Find(object, member);
    if (value == nullptr) return nullptr;
    // A wrong type gives nullptr like an absent member, so the caller skips the whole group; only
    // the recorded error tells the two apart.
    if (!value->is_object()) return Mismatch(member, "object");
    return value;
  }
  void Text(const json& object, const char* member, std::string& field) {
    if (const json* value = Find(object, member)) {
      if (value->is_string()) {
        field = value->get<std::string>();
      } else {
        Mismatch(member, "string");
      }
    }
  }
  void Flag(const json& object, const char* member, bool& field) {
    if (const json* value = Find(object, member)) {
      if (value->is_boolean()) {
        field = value->get<bool>();
      } else {
        Mismatch(member, "bool");
      }
    }
  }
  void Integer(const json& object, const char* member, std::int64_t& field) {
    if (const json* value = Find(object, member)) {
      // The library counts unsigned numbers as integers too, and reading 9223372036854775808 as a
      // signed value would wrap it to a negative one. It is refused here, as is 1.5, which is not
      // an integer at all.
      const bool too_large = value->is_number_unsigned() && value->get<std::uint64_t>() > INT64_MAX;
      if (value->is_number_integer() && !too_large) {
        field = value->get<std::int64_t>();
      } else {
        Mismatch(member, "int");
      }
    }
  }
  [[nodiscard]] const std::optional<Error>& error() const { return error_; }

 private:
  static const json* Find(const json& object, const char* member) {
    const auto found = object.find(member);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
  }
  // Keeps the first mismatch only and lets decoding go on, so the reads need no check after each
  // one. DecodeSetting must look at error() before it hands the record out.
  const json* Mismatch(const char* member, const char* type) {
    if (!error_) error_ = Error(std::string("json: ") + member + " is not of type " + type);
    return nullptr;
  }

  // Empty as long as every member read so far was absent, null or of the right type.
  std::optional<Error> error_;
};

}  // namespace

Setting DefaultSetting() {
  Setting setting;
  // DecodeSetting does not start from these values: a file that leaves out the delay gives 0, not
  // 10.
  setting.Conn.RetryDelaySec = 10;
  setting.Conn.JexTarget = "prod";
  return setting;
}

ordered_json ToJSON(const connectionStatus& status) {
  // The ordered type keeps the keys as listed, where the plain json type would sort them.
  // DecodeSetting repeats these key texts, so a spelling changed on one side alone loses the value
  // at the next load.
  return ordered_json{{"projectName", status.ProjectName},
                      {"projectID", status.ProjectID},
                      {"status", status.Status},
                      {"message", status.Message},
                      {"lastConnectedTime", status.LastConnectedTime},
                      {"lastConnectTime", status.LastConnectTime},
                      {"lastDisconnectTime", status.LastDisconnectTime},
                      {"statuslastUpdateTime", status.StatuslastUpdateTime}};
}

ordered_json ToJSON(const Setting& setting) {
  const certificate& certificates = setting.Certificates;
  const certificateInfo& info = certificates.CertificateInfo;
  return ordered_json{
      {"ready", setting.Ready},
      {"connection",
       {{"enable", setting.Conn.Enable},
        {"retryDelaySec", setting.Conn.RetryDelaySec},
        {"jexTarget", setting.Conn.JexTarget}}},
      {"certificates",
       {{"caCertFile", certificates.CaCertFile},
        {"caCertID", certificates.CaCertID},
        {"caPkFile", certificates.CaPkFile},
        {"caPkID", certificates.CaPkID},
        {"certificateInfo",
         {{"organization", info.Org},
          {"issuerCN", info.IssuerCN},
          {"notBefore", info.NotBefore},
          {"notAfter", info.NotAfter},
          {"modelName", info.ModelName},
          {"macAddress", info.MacAddress},
          {"serialNumber", info.SerialNumber}}}}},
      {"connectionStatus", ToJSON(setting.ConnStatus)},
  };
}

std::string EncodeSetting(const Setting& setting, int indent) {
  // Bytes that are not valid UTF-8 become the replacement character, where the library's default
  // would throw. Escaping the finished text keeps it valid JSON, because <, > and & can occur only
  // inside its strings.
  return internal::gofmt::HTMLEscapeJSON(ToJSON(setting).dump(indent, ' ', false, json::error_handler_t::replace));
}

Result<Setting> DecodeSetting(std::string_view text) {
  // The last argument turns exceptions off; broken text comes back as a discarded value.
  const json document = json::parse(text, nullptr, false);
  if (document.is_discarded()) return Fail("json: not a JSON text");
  Setting setting;
  // The text "null" is accepted as an all-zero record, so loadConf does not treat such a file as
  // broken.
  if (document.is_null()) return setting;
  if (!document.is_object())
    return Fail("json: the record is a " + std::string(document.type_name()) + ", not an object");
  Decoder decoder;
  decoder.Flag(document, "ready", setting.Ready);
  if (const json* conn = decoder.Object(document, "connection")) {
    decoder.Flag(*conn, "enable", setting.Conn.Enable);
    decoder.Integer(*conn, "retryDelaySec", setting.Conn.RetryDelaySec);
    decoder.Text(*conn, "jexTarget", setting.Conn.JexTarget);
  }
  if (const json* certificates = decoder.Object(document, "certificates")) {
    certificate& target = setting.Certificates;
    decoder.Text(*certificates, "caCertFile", target.CaCertFile);
    decoder.Text(*certificates, "caCertID", target.CaCertID);
    decoder.Text(*certificates, "caPkFile", target.CaPkFile);
    decoder.Text(*certificates, "caPkID", target.CaPkID);
    if (const json* info = decoder.Object(*certificates, "certificateInfo")) {
      certificateInfo& fields = target.CertificateInfo;
      decoder.Text(*info, "organization", fields.Org);
      decoder.Text(*info, "issuerCN", fields.IssuerCN);
      decoder.Text(*info, "notBefore", fields.NotBefore);
      decoder.Text(*info, "notAfter", fields.NotAfter);
      decoder.Text(*info, "modelName", fields.ModelName);
      decoder.Text(*info, "macAddress", fields.MacAddress);
      decoder.Text(*info, "serialNumber", fields.SerialNumber);
    }
  }
  if (const json* status = decoder.Object(document, "connectionStatus")) {
    connectionStatus& fields = setting.ConnStatus;
    decoder.Text(*status, "projectName", fields.ProjectName);
    decoder.Text(*status, "projectID", fields.ProjectID);
    decoder.Text(*status, "status", fields.Status);
    decoder.Text(*status, "message", fields.Message);
    decoder.Text(*status, "lastConnectedTime", fields.LastConnectedTime);
    decoder.Text(*status, "lastConnectTime", fields.LastConnectTime);
    decoder.Text(*status, "lastDisconnectTime", fields.LastDisconnectTime);
    decoder.Text(*status, "statuslastUpdateTime", fields.StatuslastUpdateTime);
  }
  // Checked once after all the reads: a single wrong member drops the whole record, including the
  // fields already filled.
  if (decoder.error()) return std::unexpected(*decoder.error());
  return setting;
}

Result<> saveConf(const Setting& setting) {
  const std::string text = EncodeSetting(setting, 2);
  const internal::util::Entry log = Logger();
  // Logged before the write, so the log shows the record even when the write then fails.
  log.Info("latest configuration: " + text);
  const std::string path = SettingPath();
  if (auto written = conf::WriteFileAtomic(path, text, kSettingFileMode); !written) {
    log.Errorf("save[%s] error: %v", path, written.error());
    return written;
  }
  return {};
}

Setting loadConf() {
  const internal::util::Entry log = Logger();
  const std::string path = SettingPath();
  auto text = conf::ReadFile(path);
  // A failed read and a failed decode end in the same Result, so a missing file and a broken one
  // take the same repair path.
  Result<Setting> decoded = text ? DecodeSetting(*text) : std::unexpected(text.error());
  if (!decoded) {
    // The service starts disabled on the defaults; the file is repaired so that the next start
    // reads them too.
    const Setting defaults = DefaultSetting();
    (void)conf::WriteFileAtomic(path, EncodeSetting(defaults, -1), kSettingFileMode);
    return checkConfCerts(defaults);
  }
  Setting setting = std::move(*decoded);
  // The file also holds the enrolment: one value out of range does not cost the rest.
  if (!ValidRetryDelaySec(setting.Conn.RetryDelaySec)) {
    // For example, -1 and 2147483648 both become 10 here, while 0 is in range and stays.
    const std::int64_t fallback = DefaultSetting().Conn.RetryDelaySec;
    log.Warnf("%s: invalid connection.retryDelaySec:%d, need 0 to %d, %d is used", path, setting.Conn.RetryDelaySec,
              kMaxRetryDelaySec, fallback);
    setting.Conn.RetryDelaySec = fallback;
  }

  if (!setting.Certificates.CaCertID.empty()) {
    // Only success counts, not the text: whatever made the fetch fail, the PEM files are imported
    // again.
    if (!certmgmt::GetCert(setting.Certificates.CaCertID)) {
      log.Info("reload certificates");
      (void)setting.Certificates.loadEnrollCerts();
    } else {
      (void)saveConf(setting);
    }
  }
  (void)setting.Certificates.check();
  // The live state does not survive a restart.
  setting.ConnStatus = connectionStatus{};
  // This comes last so that it works with the ids that an import above may just have recorded.
  return checkConfCerts(std::move(setting));
}

Setting checkConfCerts(Setting setting) {
  const internal::util::Entry log = Logger();
  certificate& certificates = setting.Certificates;
  // A failed fetch is not the same as an empty text. On failure the record goes back unchanged, so
  // a service that does not answer cannot cost the device its enrolment.
  auto cert = certmgmt::GetCert(certificates.CaCertID);
  if (!cert) {
    log.Warn(cert.error().message());
    return setting;
  }
  auto key = certmgmt::GetKey(certificates.CaPkID);
  if (!key) {
    log.Warn(key.error().message());
    return setting;
  }
  // One half is enough: an empty certificate text with "enroll.crt" recorded resets the key's
  // fields too, even if the key is still there. With both texts and both names empty, neither this
  // case nor the next applies.
  if ((cert->empty() && !certificates.CaCertFile.empty()) || (key->empty() && !certificates.CaPkFile.empty())) {
    log.Warn("reset certificates");
    // The ids go as well, so the next load finds CaCertID empty and skips the fetch and the
    // import.
    certificates = certificate{};
    setting.Conn.Enable = false;
    (void)saveConf(setting);
    return setting;
  }
  if ((!cert->empty() && certificates.CaCertFile.empty()) || (!key->empty() && certificates.CaPkFile.empty())) {
    log.Info("load exist certificates");
    // Only the names are recorded; no PEM file is written here. The certificate's details are
    // filled in before the save so that the file holds them too.
    certificates.CaCertFile = kEnrollCertFile;
    certificates.CaPkFile = kEnrollKeyFile;
    (void)certificates.check();
    (void)saveConf(setting);
    return setting;
  }
  return setting;
}

}  // namespace voq::pkg::voq
