// The handlers of the service's HTTP API that read and configure the service: the record, the
// cloud login and enrolment, the upload of the enrolment pair, the connection switches, removal and
// retirement, the device's data and the user's VPN switch.
//
// A handler that changes the record stops the connection first (StopVOQ), changes the record under
// the service lock, and starts the connection again (StartVOQ) once it let go of the lock. Request
// bodies carry passwords, tokens and private keys: none of them is logged.
#include <algorithm>
#include <filesystem>
#include <map>

#include "corvane/audit/client/client.h"
#include "corvane/pkg/orvanta/defaults.h"
#include "corvane/pkg/orvanta/request.h"
#include "corvane/pkg/share/utils/multipart.h"
#include "corvane/sysman/modules/modules.h"
#include "internal/gofmt/gofmt.h"
#include "internal/jsonpath/jsonpath.h"
#include "internal/orvanta/certmgmt/secrets.h"
#include "internal/server/server.h"
#include "internal/typedjson/typedjson.h"
#include "internal/util/settings.h"
#include "pkg/voq/api.h"
#include "pkg/voq/cert/enrolment_upload.h"
#include "pkg/voq/conf.h"
#include "pkg/voq/conf/conf.h"
#include "pkg/voq/conf/files.h"
#include "pkg/voq/logger.h"
#include "pkg/voq/service.h"
#include "pkg/voq/system/request_scope.h"

namespace voq::pkg::voq {

namespace gofmt = internal::gofmt;
namespace jsonpath = internal::jsonpath;
namespace typedjson = internal::typedjson;
namespace platform = corvane::pkg::orvanta;
namespace certmgmt = internal::orvanta::certmgmt;
using internal::server::HTTPErrorBadRequest;
using internal::server::ReplyData;
using internal::server::ReplyDataRaw;
using internal::task::Context;
using internal::task::ContextPtr;
using internal::web::Call;

namespace {

// Turns HTTP calls into reads and changes of one shared service record. Bodies are parsed and
// checked by the helpers here, and HTTPErrorBadRequest leaves the handler, so the code after a
// refusal uses the parsed value without another check. Login and enrolment work on a copy of the
// record through onWorkingCopy, which carries chosen members back. Configuration changes end in
// recheckAndSave under the service lock and then restartAndReply without it. A busy flag keeps the
// connection patch and the VPN switch from overlapping.
constexpr std::size_t kMaxCredentialLength = 512;
constexpr const char* kNotReady = "service is not ready, is OpenVPN service running?";
constexpr const char* kRemoteControlRunning = "service is not ready, is remote control running?";
constexpr const char* kBusy = "service is busy, please try again later.";
constexpr const char* kDefaultProjectType = "OVX";

std::string Compact(const nlohmann::ordered_json& value) {
  // Bytes that are not valid UTF-8 become the replacement character, where the default handler of
  // dump would throw and lose the whole reply.
  return gofmt::HTMLEscapeJSON(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void ReplyRecord(Call& call, const Setting& record) {
  ReplyDataRaw(call, 200, EncodeSetting(record, -1));
}

// Characters, not bytes: the bound counts what the user typed.
std::size_t CharacterCount(std::string_view text) {
  // Counts the bytes that do not continue a UTF-8 character. For "é", bytes C3 A9, C3 masked with
  // C0 gives C0 and counts, A9 gives 80 and does not, so the result is 1.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A JSON object body, or the reason it is none.
Result<nlohmann::json> ObjectBody(std::string_view body) {
  // An empty or blank body gets its own error text, apart from text that is present but malformed.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("EOF");
  // With exceptions off the parser returns a discarded value on bad input, so this must be tested
  // before the value is used.
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return Fail("invalid JSON body");
  if (!value.is_object()) return Fail("the body is no JSON object");
  return value;
}

// Absent and null both read as an empty text, while a number or an object is an error. Whether
// empty is acceptable is left to the caller: bindRegistrationRequest refuses it, bindEnrollment
// does not.
Result<std::string> TextMember(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return std::string();
  if (!found->is_string()) return Fail(gofmt::Sprintf("member %s is no text", name));
  return found->get<std::string>();
}

// Posts "configuration changed" in the name of the request's user.
void PostConfigurationChanged(const Call& call, const internal::util::Entry& log) {
  // By now the change is made, so a failed audit entry is logged and does not turn the reply into
  // an error.
  if (auto posted = corvane::audit::client::PostByUser(call, "CU01", {}, kAuditSource); !posted) {
    log.Error("post audit CU01 failed, err:" + posted.error().message());
  }
}

// The platform request bound, and the end of the request.
ContextPtr PlatformContext(Call& call) {
  return Context::WithTimeout(call.context(), platform::CurrentDefaults()->request_bound);
}

// A certificate or key sent alone makes a pair with the other half already stored, which the
// registration signs in with: it must belong to that half. Nothing stored yet leaves nothing to
// match (the other half comes later and is matched then); a stored half that cannot be read
// refuses, as the pair could not be vouched for.
Result<> MatchStoredHalf(const certificate& stored, cert::UploadedFile sentCert, cert::UploadedFile sentKey) {
  // Runs only for a certificate sent without a key while a key ID is stored. When both halves are
  // sent, the pair is judged by CheckEnrolmentUpload instead, and the stored key does not matter
  // because it is about to be replaced.
  if (!sentCert.content.empty() && sentKey.content.empty() && !stored.CaPkID.empty()) {
    auto key = certmgmt::GetKey(stored.CaPkID);
    if (!key) {
      return Fail(gofmt::Sprintf("%s cannot be matched against the stored key, err:%s", std::string(sentCert.name),
                                 key.error()));
    }
    return cert::CheckCertificateAgainstStoredKey(sentCert, *key);
  }
  if (sentCert.content.empty() && !sentKey.content.empty() && !stored.CaCertID.empty()) {
    auto storedCert = certmgmt::GetCert(stored.CaCertID);
    if (!storedCert) {
      return Fail(gofmt::Sprintf("%s cannot be matched against the stored certificate, err:%s",
                                 std::string(sentKey.name), storedCert.error()));
    }
    return cert::CheckKeyAgainstStoredCertificate(sentKey, *storedCert);
  }
  // Reached when both halves were sent, when neither was, or when the missing half is not stored
  // yet.
  return {};
}

// Clears the busy flag however the handler ends: after its pause once the handler has begun a
// change (accept), at once when it refused the request before that, so that a bad request keeps
// no one else waiting.
class BusyRelease {
 public:
  explicit BusyRelease(Voq& voq) : voq_(voq) {}
  ~BusyRelease() {
    if (accepted_) {
      voq_.setBusy(false);
    } else {
      voq_.releaseBusy();
    }
  }
  // A copy would clear the flag a second time when it is destroyed, possibly while another request
  // already holds it.
  BusyRelease(const BusyRelease&) = delete;
  BusyRelease& operator=(const BusyRelease&) = delete;
  void accept() { accepted_ = true; }

 private:
  Voq& voq_;
  // Starts as refused, so an error thrown before accept() takes the path without the pause.
  bool accepted_ = false;
};

}  // namespace

Result<registrationRequest> bindRegistrationRequest(std::string_view body) {
  auto object = ObjectBody(body);
  if (!object) return std::unexpected(object.error());
  registrationRequest request;
  auto email = TextMember(*object, "email");
  if (!email) return std::unexpected(email.error());
  auto password = TextMember(*object, "password");
  if (!password) return std::unexpected(password.error());
  request.Email = std::move(*email);
  request.Password = std::move(*password);
  // A member of the wrong type ends the parsing at once, but empty and overlong members are
  // gathered, one line each. An empty email and an overlong password thus give two lines, tagged
  // "required" and "max".
  std::string problems;
  const std::pair<const char*, const std::string*> fields[] = {{"Email", &request.Email},
                                                               {"Password", &request.Password}};
  for (const auto& [field, value] : fields) {
    const char* tag = nullptr;
    // Emptiness is tested first, so a field gets at most one tag. 512 characters pass and 513 do
    // not.
    if (value->empty()) {
      tag = "required";
    } else if (CharacterCount(*value) > kMaxCredentialLength) {
      tag = "max";
    }
    if (tag == nullptr) continue;
    if (!problems.empty()) problems += "\n";
    problems += gofmt::Sprintf("Key: 'registrationRequest.%s' Error:Field validation for '%s' failed on the '%s' tag",
                               field, field, tag);
  }
  if (!problems.empty()) return Fail(problems);
  return request;
}

Result<Enrollment> bindEnrollment(std::string_view body) {
  auto object = ObjectBody(body);
  if (!object) return std::unexpected(object.error());
  Enrollment enrollment;
  // The pointers lead into the local result, so each text lands in its member directly. The first
  // member of a wrong type ends the loop and the partly filled result is dropped.
  const std::pair<const char*, std::string*> members[] = {
      {"token", &enrollment.Token}, {"projectID", &enrollment.ProjectID}, {"projectName", &enrollment.ProjectName}};
  for (const auto& [name, value] : members) {
    auto text = TextMember(*object, name);
    if (!text) return std::unexpected(text.error());
    *value = std::move(*text);
  }
  return enrollment;
}

std::string enrollmentFailureBody(const std::string& error) {
  // The cloud's refusal is its own JSON reply; any other failure is plain text, which would make
  // the body no JSON at all.
  if (jsonpath::Valid(error) && error.find_first_not_of(" \t\r\n") != std::string::npos) {
    // Inserted without quotes, so an error {"code":1} becomes {"data":{"code":1}}, while the plain
    // text timeout goes below and becomes {"data":"timeout"}. The test for blank text keeps out an
    // error that would leave nothing after the colon.
    return "{\"data\":" + error + "}";
  }
  return "{\"data\":" + gofmt::JSONQuote(error) + "}";
}

nlohmann::ordered_json getAPPInfo(const ContextPtr& context) {
  // The sorted map decides the order of the reply: the ordered JSON object built from it keeps the
  // order of insertion.
  std::map<std::string, ConnectionData> apps;
  const auto reply = platform::Request(context, platform::OriginType::originApp,
                                       internal::util::GetCloudSetting().APIToken, "GET", "system/modules", "");
  if (reply.error) {
    // A platform that does not answer costs only its own modules. The list goes on with the
    // program's entry, so the caller still gets an object.
    Logger().Errorf("failed to get modules info, err:%s", *reply.error);
  } else {
    // Without usable data the parse gives a discarded value, which is no array, and the modules
    // are skipped without an exception.
    const auto data = nlohmann::json::parse(jsonpath::Get(reply.body, "data").raw, nullptr, false);
    if (data.is_array()) {
      for (const auto& element : data) {
        corvane::sysman::modules::Module module;
        try {
          corvane::sysman::modules::from_json(element, module);
        } catch (const std::exception&) {
          // One malformed module is left out and the rest of the list survives.
          continue;
        }
        // A name that comes twice keeps its last entry. Only the exact status "running" counts as
        // good.
        apps[module.Name] = {true, module.Name, module.DisplayName, module.Version,
                             module.Status == "running" ? "good" : "error"};
      }
    }
  }
  // Set after the platform's modules, so the program's own entry replaces a module of the same
  // name.
  apps["voqclient"] = {true, "voqclient", "VOQ Client Application", kAgentVersion, "good"};
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, app] : apps) {
    out[name] = {{"enable", app.Enable},
                 {"name", app.Name},
                 {"displayName", app.DisplayName},
                 {"version", app.Version},
                 {"status", app.Status}};
  }
  return out;
}

bool Voq::remoteControlRunning() {
  if (!ovpn_) return false;
  const VPNSetting vpn = ovpn_->GetSetting();
  // Both must hold: a VPN that is switched off, or one that runs another profile, does not block a
  // configuration change.
  return vpn.Enable && vpn.Profile == kVoqVPNProfile;
}

// Callers hold the service lock and have finished their edits, because the check works on the
// certificates as they stand now. The returned switch lets them set the VPN's readiness after the
// lock is released.
bool Voq::recheckAndSave() {
  certificate certificates = record().Certificates;
  // A certificate that cannot be read leaves the details as they were.
  (void)certificates.check();
  // Only the certificates are written back, so other members of the record that changed during the
  // check keep their new values.
  editRecord([&](Setting& current) { current.Certificates = certificates; });
  const Setting saved = record();
  (void)saveConf(saved);
  return saved.Conn.Enable;
}

void Voq::restartAndReply(Call& call, bool enabled) {
  // The VPN client is ready exactly when the connection is off: enabled true gives
  // SetReady(false). This comes before the start, so the VPN is already barred when the connection
  // comes up.
  if (ovpn_) ovpn_->SetReady(!enabled);
  (void)StartVOQ();
  PostConfigurationChanged(call, log_);
  ReplyRecord(call, record());
}

void Voq::getConfiguration(Call& call) {
  ReplyRecord(call, record());
}

void Voq::triggerAction(Call& call) {
  // A missing action reads as an empty text and is refused like an unknown one.
  if (call.query("action").value_or("") != "decommission") HTTPErrorBadRequest("action is not support");
  deleteThing(true);
  ReplyData(call, 200, "decommission success");
}

void Voq::controlThing(Call& call) {
  const std::string status = jsonpath::Get(call.request().body, "status").str();
  if (status == "delete") {
    deleteThing(true);
    ReplyData(call, 200, "delete device success");
    return;
  }
  if (status == "decommission") {
    retireDevice(true);
    ReplyData(call, 200, "retire device success");
    return;
  }
  HTTPErrorBadRequest("request:%s is not support", status);
}

void Voq::getDeviceID(Call& call) {
  ReplyData(call, 200, record().Certificates.CertificateInfo.deviceID);
}

void Voq::getEdition(Call& call) {
  ReplyData(call, 200, nlohmann::json{{"edition", internal::util::GetCloudSetting().VOQ.Edition}});
}

void Voq::getGeneral(Call& call) {
  const auto reply = platform::Request(PlatformContext(call), platform::OriginType::originApp,
                                       internal::util::GetCloudSetting().APIToken, "GET", "device/general", "");
  if (reply.error) HTTPErrorBadRequest("get device/general failed, err:%s", *reply.error);
  const auto data = jsonpath::Get(reply.body, "data");
  // A reply without "data" is refused here. Data that cannot be parsed gives a discarded value
  // below, which fails the object test, so both end as a bad request.
  if (!data.exists) HTTPErrorBadRequest("device/general is invalid, err:%s", "unexpected end of JSON input");
  auto general = nlohmann::json::parse(data.raw, nullptr, false);
  if (!general.is_object()) HTTPErrorBadRequest("device/general is invalid, err:%s", "the data is no JSON object");
  // Overwrites a value the platform may have sent under this name and works only on an object,
  // hence the check before it.
  general["orvantaVersion"] = kAgentVersion;
  ReplyData(call, 200, general);
}

void Voq::appsInfo(Call& call) {
  ReplyDataRaw(call, 200, Compact(getAPPInfo(PlatformContext(call))));
}

void Voq::putRegistration(Call& call) {
  auto request = bindRegistrationRequest(call.request().body);
  if (!request) HTTPErrorBadRequest("incorrect registration content, err:%s", request.error());
  const std::string type = call.query("type").value_or(kDefaultProjectType);
  const system::RequestScope scope(call, api_);
  // The handler itself does not edit the record: the token and the projects go back in the reply,
  // and putEnrollment takes its token and project from its own body.
  const auto registered = register_(scope.ctx(), record(), request->Email, request->Password, type);
  if (registered.Err) HTTPErrorBadRequest("registration failed, err:%s", *registered.Err);
  ReplyDataRaw(call, 200, Compact(ToJSON(registrationResponse{registered.Token, registered.Projects})));
}

// Runs the job on a copy, so the record is not edited while a long cloud exchange is under way.
// The results are carried back on success, failure and exception alike: certificates that the job
// filled in before it failed are in the record afterwards, and the error is still returned.
std::optional<Error> Voq::onWorkingCopy(bool with_connection, const std::function<Result<>(Setting&)>& job) {
  Setting working = record();
  auto copyBack = [&] {
    // Members are copied one by one and not as a whole record, so that a change to, say, Ready
    // made while the job ran is not undone by the older copy.
    editRecord([&](Setting& current) {
      if (with_connection) current.Conn = working.Conn;
      current.Certificates = working.Certificates;
      current.ConnStatus.ProjectID = working.ConnStatus.ProjectID;
      current.ConnStatus.ProjectName = working.ConnStatus.ProjectName;
    });
  };
  std::optional<Error> failed;
  try {
    // The error is kept and not returned at once, so that the copy back below also runs after a
    // failure.
    if (auto done = job(working); !done) failed = done.error();
  } catch (...) {
    // A job may leave by exception. What it had set is saved first, then the exception goes on to
    // the caller unchanged.
    copyBack();
    throw;
  }
  copyBack();
  return failed;
}

void Voq::login(Call& call) {
  auto request = bindRegistrationRequest(call.request().body);
  if (!request) HTTPErrorBadRequest("incorrect login content, err:%s", request.error());
  // The project has no default, unlike the type, and is checked before the stop, so that an
  // incomplete request leaves the connection running.
  const auto project = call.query("project");
  if (!project) HTTPErrorBadRequest("incorrect project name, err");
  const std::string type = call.query("type").value_or(kDefaultProjectType);

  (void)StopVOQ(nullptr);
  bool enabled = false;
  {
    std::lock_guard service(lock_);
    // Must come before onWorkingCopy, which copies the record as its first step: the enrolment
    // then starts from empty certificates and not from those of the earlier device.
    editRecord([](Setting& current) { current.Certificates = certificate{}; });
    const system::RequestScope scope(call, api_);
    const auto failed = onWorkingCopy(true, [&](Setting& working) {
      return confEnroll(scope.ctx(), working, request->Email, request->Password, *project, type);
    });
    if (failed) HTTPErrorBadRequest("login failed, err:%s", *failed);
    // Read again from the record because the enrolment may have changed the connection settings,
    // which the true above carries back.
    enabled = record().Conn.Enable;
  }
  if (ovpn_) ovpn_->SetReady(!enabled);
  (void)StartVOQ();
  ReplyRecord(call, record());
}

void Voq::putEnrollment(Call& call) {
  // A stored device ID is the mark of an enrolled device. Login differs: it clears the
  // certificates and enrols anew.
  if (!record().Certificates.CertificateInfo.deviceID.empty()) HTTPErrorBadRequest("device already enrolled");
  auto enrollment = bindEnrollment(call.request().body);
  if (!enrollment) HTTPErrorBadRequest("incorrect registration content, err:%s", enrollment.error());
  std::optional<Error> failed;
  {
    // The connection keeps running; the lock keeps a connect chain from reading the record while
    // the enrolment fills it.
    std::lock_guard service(lock_);
    const system::RequestScope scope(call, api_);
    // Passes false because the connection goes on running: its settings in the record stay as they
    // are, whatever the job does to its copy.
    failed = onWorkingCopy(false, [&](Setting& working) {
      return enroll(scope.ctx(), working, enrollment->Token, enrollment->ProjectID, enrollment->ProjectName);
    });
  }
  if (failed) {
    // Sent as a finished text with status 400, so that a JSON error from the cloud reaches the
    // client as JSON inside "data".
    call.text(400, enrollmentFailureBody(failed->message()));
    return;
  }
  PostConfigurationChanged(call, log_);
  ReplyRecord(call, record());
}

void Voq::postConfiguration(Call& call) {
  if (!record().Ready) HTTPErrorBadRequest(kNotReady);
  if (remoteControlRunning()) HTTPErrorBadRequest(kRemoteControlRunning);
  certmgmt::ImportCertRequest import;
  import.DisplayName = kCertDisplayName;
  import.SourceName = kCertSourceName;

  // An unset optional means that the client did not send the member, and the stored value then
  // stays. This keeps "enable": false apart from no "enable" at all.
  std::optional<bool> enable;
  std::optional<std::int64_t> retryDelaySec;
  bool certNamed = false;
  bool keyNamed = false;
  const bool multipart = call.header("Content-Type").starts_with("multipart/form-data");
  if (multipart) {
    auto form = call.multipart_form();
    if (!form) HTTPErrorBadRequest("wrong format: %s", form.error());
    if (const auto* file = (*form)->first_file("caCertFile")) {
      auto content = corvane::pkg::share::utils::GetFileFromMultpartFile(*file);
      if (!content) HTTPErrorBadRequest("%s", content.error());
      import.CertName = kEnrollCertFile;
      import.Cert = std::move(content->second);
      certNamed = true;
    }
    if (const auto* file = (*form)->first_file("caPkFile")) {
      auto content = corvane::pkg::share::utils::GetFileFromMultpartFile(*file);
      if (!content) HTTPErrorBadRequest("%s", content.error());
      import.KeyName = kEnrollKeyFile;
      import.Key = std::move(content->second);
      keyNamed = true;
    }
    if (const auto* value = (*form)->first_value("enable")) {
      auto flag = typedjson::FormBoolean("enable", *value);
      if (!flag) HTTPErrorBadRequest("%s", flag.error());
      enable = *flag;
    }
    if (const auto* value = (*form)->first_value("retryDelaySec")) {
      auto number = typedjson::FormInteger("retryDelaySec", *value);
      if (!number) HTTPErrorBadRequest("%s", number.error());
      retryDelaySec = *number;
    }
  } else {
    std::optional<std::string> cert;
    std::optional<std::string> key;
    if (auto read =
            typedjson::Read(call.request().body,
                            {{"cert", &cert}, {"key", &key}, {"enable", &enable}, {"retryDelaySec", &retryDelaySec}});
        !read) {
      HTTPErrorBadRequest("%s", read.error());
    }
    import.CertName = kEnrollCertFile;
    import.Cert = cert.value_or("");
    import.KeyName = kEnrollKeyFile;
    import.Key = key.value_or("");
    // The JSON form sets both file names in the record even when a text is absent, while the
    // multipart form sets only those of the files it carries. Whether content was sent is judged
    // separately, by the text being non-empty.
    certNamed = keyNamed = true;
  }
  // Checked for both body forms at one place and before the stop, so a bad delay changes nothing.
  if (retryDelaySec && !ValidRetryDelaySec(*retryDelaySec)) {
    HTTPErrorBadRequest("invalid retryDelaySec:%d, need 0 to %d", *retryDelaySec, kMaxRetryDelaySec);
  }
  // What is stored here is what the registration signs in with: a file it could not use is
  // refused while nothing has changed yet.
  const cert::UploadedFile sentCert{multipart ? "caCertFile" : "cert", import.Cert};
  // Carries the name that the client used, caPkFile in a form or key in JSON, so that a refusal
  // points at the right part of the request.
  const cert::UploadedFile sentKey{multipart ? "caPkFile" : "key", import.Key};
  if (auto checked = cert::CheckEnrolmentUpload(sentCert, sentKey); !checked)
    HTTPErrorBadRequest("%s", checked.error());
  // This early check refuses a mismatched half while the connection still runs. It is repeated
  // under the lock, where the answer is final.
  if (auto matched = MatchStoredHalf(record().Certificates, sentCert, sentKey); !matched) {
    HTTPErrorBadRequest("%s", matched.error());
  }

  (void)StopVOQ(nullptr);
  bool enabled = false;
  {
    // A unique_lock and not a lock_guard, because the refusal below must let go of the lock before
    // it calls StartVOQ.
    std::unique_lock service(lock_);
    // Another upload may have stored a new half since the check above; under the lock the stored
    // halves stay as they are until this import is done.
    if (auto matched = MatchStoredHalf(record().Certificates, sentCert, sentKey); !matched) {
      // Nothing has changed: the connection runs again as it did.
      service.unlock();
      (void)StartVOQ();
      HTTPErrorBadRequest("%s", matched.error());
    }
    editRecord([&](Setting& current) {
      if (certNamed) current.Certificates.CaCertFile = kEnrollCertFile;
      if (keyNamed) current.Certificates.CaPkFile = kEnrollKeyFile;
      if (enable) current.Conn.Enable = *enable;
      if (retryDelaySec) current.Conn.RetryDelaySec = *retryDelaySec;
    });
    const auto imported = certmgmt::ImportCert(import);
    if (imported.error) HTTPErrorBadRequest("%s", *imported.error);
    // An ID is replaced only when the import returned one. A certificate sent alone can so bring a
    // new CaCertID while CaPkID still names the stored key that it was matched against.
    editRecord([&](Setting& current) {
      if (!imported.CertID.empty()) current.Certificates.CaCertID = imported.CertID;
      if (!imported.KeyID.empty()) current.Certificates.CaPkID = imported.KeyID;
    });
    // The files back the secrets entries: a lost entry is made again from them at the next load.
    const std::filesystem::path folder = conf::CertFolderPath();
    if (!import.Cert.empty()) {
      if (auto written = conf::WriteFileAtomic((folder / kEnrollCertFile).string(), import.Cert, conf::kFileMode);
          !written) {
        // A failed write is only logged: the import has already succeeded and the record holds its
        // IDs, so the upload goes on.
        log_.Error("write enroll certificate failed, err:" + written.error().message());
      }
    }
    if (!import.Key.empty()) {
      if (auto written =
              conf::WriteFileAtomic((folder / kEnrollKeyFile).string(), import.Key, conf::kPrivateKeyFileMode);
          !written) {
        log_.Error("write enroll key failed, err:" + written.error().message());
      }
    }
    // Comes after the IDs are in the record, so that the check sees the new pair, and still under
    // the lock, so that no other upload slips in between the import and the save.
    enabled = recheckAndSave();
  }
  restartAndReply(call, enabled);
}

void Voq::patchConfiguration(Call& call) {
  if (busy()) HTTPErrorBadRequest(kBusy);
  if (!record().Ready) HTTPErrorBadRequest(kNotReady);
  // The test above only looks at the flag, and another request may take it in the meantime. This
  // call takes it, and its result decides.
  if (!tryBusy()) HTTPErrorBadRequest(kBusy);
  // Created only after the flag was taken: made earlier, it would clear a flag that belongs to
  // another request when this one is refused.
  BusyRelease release(*this);
  const std::string& body = call.request().body;
  // Text that is no object would read as "every member absent" and still restart the connection.
  if (auto object = ObjectBody(body); !object) HTTPErrorBadRequest("%s", object.error());
  std::optional<bool> enable;
  std::optional<std::int64_t> retryDelaySec;
  std::optional<std::string> jexTarget;
  // The names are paths into the object: {"connection":{"enable":true}} sets enable and leaves the
  // other two unset, so their stored values stay.
  if (auto read = typedjson::Read(body, {{"connection.enable", &enable},
                                         {"connection.retryDelaySec", &retryDelaySec},
                                         {"connection.jexTarget", &jexTarget}});
      !read) {
    HTTPErrorBadRequest("%s", read.error());
  }
  if (retryDelaySec && !ValidRetryDelaySec(*retryDelaySec)) {
    HTTPErrorBadRequest("invalid connection.retryDelaySec:%d, need 0 to %d", *retryDelaySec, kMaxRetryDelaySec);
  }
  // Asked while the busy flag is held. crtlOvpnSetting needs the same flag, so it cannot switch
  // the VPN between this check and the change.
  if (remoteControlRunning()) HTTPErrorBadRequest(kRemoteControlRunning);
  // The last refusal is behind, and the stop follows. From here the flag is cleared with its
  // pause, even if a later step throws.
  release.accept();
  (void)StopVOQ(nullptr);
  bool enabled = false;
  {
    std::lock_guard service(lock_);
    editRecord([&](Setting& current) {
      if (enable) current.Conn.Enable = *enable;
      if (retryDelaySec) current.Conn.RetryDelaySec = *retryDelaySec;
      if (jexTarget) current.Conn.JexTarget = *jexTarget;
    });
    enabled = recheckAndSave();
  }
  restartAndReply(call, enabled);
}

void Voq::crtlOvpnSetting(Call& call) {
  if (!tryBusy()) HTTPErrorBadRequest(kBusy);
  BusyRelease release(*this);
  std::optional<bool> enable;
  if (auto read = typedjson::Read(call.request().body, {{"enable", &enable}}); !read) {
    HTTPErrorBadRequest("%s", read.error());
  }
  // Here the member is required, since without it there is no direction to switch. In
  // patchConfiguration an absent member just means no change.
  if (!enable) HTTPErrorBadRequest("input invalid");
  if (*enable) {
    const VPNSetting vpn = ovpn_ ? ovpn_->GetSetting() : VPNSetting{};
    if (!vpn.Ready) HTTPErrorBadRequest("service is not ready, is VOQ service running?");
    // The profile that remoteControlRunning looks for cannot be switched on through this call.
    if (vpn.Profile == kVoqVPNProfile) HTTPErrorBadRequest("invalid profile");
    // From here the switch acts (a start that fails has switched the VPN on all the same).
    release.accept();
    if (auto enabled = ovpn_->Enable(); !enabled) HTTPErrorBadRequest("%s", enabled.error());
    (void)ovpn_->SaveConfig();
    {
      std::lock_guard service(lock_);
      // While Ready is false, postConfiguration and patchConfiguration refuse with the "not ready"
      // text. Switching the VPN off sets it again.
      editRecord([](Setting& current) { current.Ready = false; });
    }
    call.json(200, nlohmann::json{{"message", "enable openvpn client"}});
    return;
  }
  release.accept();
  {
    std::lock_guard service(lock_);
    editRecord([](Setting& current) { current.Ready = true; });
  }
  // Without a VPN client there is nothing to switch off, yet the service is marked ready and the
  // call succeeds.
  if (ovpn_) {
    ovpn_->SwitchOff();
    (void)ovpn_->SaveConfig();
  }
  call.json(200, nlohmann::json{{"message", "disable openvpn client"}});
}

}  // namespace voq::pkg::voq
