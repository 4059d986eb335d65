/*
 * Enrols the device with the cloud in two stages. register_ logs in and lists the projects; enroll
 * takes the token and a project id, collects the device's details from the platform, posts them,
 * downloads the issued certificate and key and has them imported before the record takes the
 * project. confEnroll chains both and then switches the connection on. Each flow is an ordered
 * list of Jobs tasks that pass data through locals captured by reference, and the first failure
 * ends it. Platform requests go through AppRequest with a time bound, cloud requests through
 * CloudRequest with the caller's context.
 */
#include "pkg/voq/enroll.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <iostream>

#include "corvane/pkg/orvanta/api/secrets.h"
#include "corvane/pkg/orvanta/request.h"
#include "corvane/pkg/share/utils/utils.h"
#include "internal/gofmt/gofmt.h"
#include "internal/jsonpath/jsonpath.h"
#include "internal/server/server.h"
#include "internal/util/jobs.h"
#include "internal/util/path_escape.h"
#include "internal/util/settings.h"
#include "pkg/voq/cloud.h"
#include "pkg/voq/conf/conf.h"
#include "pkg/voq/conf/files.h"
#include "pkg/voq/logger.h"

namespace voq::pkg::voq {
namespace {

namespace gofmt = internal::gofmt;
namespace jsonpath = internal::jsonpath;
namespace platform = corvane::pkg::orvanta;
using internal::task::Context;
using internal::task::ContextPtr;
using internal::util::Job;
using internal::util::Jobs;

// The platform's device requests are bounded; the cloud's are not (they end with the context).
constexpr auto kDeviceInfoBound = std::chrono::seconds(10);
constexpr auto kEthernetBound = std::chrono::seconds(60);

// A null context falls back to the background one, so the bound applies even when the caller gives
// no context.
ContextPtr Bounded(const ContextPtr& context, std::chrono::seconds bound) {
  return Context::WithTimeout(context ? context : Context::Background(), bound);
}

// Callers pass the path with a leading slash ("/apps/voqclient") or without one
// ("device/general"); the tests see both arrive under /api/v1. The bound starts anew with each
// call.
platform::Reply AppRequest(const ContextPtr& context, std::chrono::seconds bound, std::string_view path) {
  return platform::Request(Bounded(context, bound), platform::OriginType::originApp,
                           internal::util::GetCloudSetting().APIToken, "GET", path, "");
}

std::map<std::string, std::string> Bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

// The program's version as the platform records it, without the build suffix after the first "-".
std::string AgentVersion(const ContextPtr& context) {
  const platform::Reply reply = AppRequest(context, kDeviceInfoBound, "/apps/voqclient");
  // A failed lookup is only logged: the enrolment carries on and sends an empty version.
  if (reply.error) {
    Logger().Error("get version failed:" + reply.error->message());
    return {};
  }
  std::string version = jsonpath::Get(reply.body, "data.version").str();
  // An empty data.version falls back to the top-level member of the same reply, so
  // {"data":{"version":""},"version":"2.0.0"} gives "2.0.0".
  if (version.empty()) version = jsonpath::Get(reply.body, "version").str();
  // For "1.2.3-45" find gives 5 and the cut leaves "1.2.3"; without a dash find gives npos and
  // substr keeps the whole string.
  return version.substr(0, version.find('-'));
}

// The enrolment pair is fetched whole before either file is replaced, so a failed download keeps
// the pair the device had. The key never exists with wider access than its owner's.
class PairDownload {
 public:
  PairDownload() {
    const std::filesystem::path folder = conf::CertFolderPath();
    cert_path_ = (folder / kEnrollCertFile).string();
    key_path_ = (folder / kEnrollKeyFile).string();
  }
  // A temp name that is still set belongs to a file commit has not handed over, so an early return
  // after a failed download cleans up here. The error_code overload keeps remove from reporting a
  // failure by throwing, which a destructor must not do.
  ~PairDownload() {
    for (const std::string* temp : {&cert_temp_, &key_temp_}) {
      if (!temp->empty()) std::filesystem::remove(*temp, ignored_);
    }
  }
  // A copy would hold the same temp names and delete the files under the original.
  PairDownload(const PairDownload&) = delete;
  PairDownload& operator=(const PairDownload&) = delete;

  Result<> fetch_cert(const ContextPtr& context, const std::string& url) {
    return Fetch(context, url, cert_path_, cert_temp_);
  }
  Result<> fetch_key(const ContextPtr& context, const std::string& url) {
    return Fetch(context, url, key_path_, key_temp_);
  }
  // Puts both files in place: the certificate readable by all, the key by its owner only.
  Result<> commit() {
    // std::exchange empties the member before the call, so the destructor no longer touches a file
    // that CommitTempFile has been given.
    if (auto placed = conf::CommitTempFile(std::exchange(cert_temp_, {}), cert_path_, conf::kFileMode); !placed) {
      return placed;
    }
    return conf::CommitTempFile(std::exchange(key_temp_, {}), key_path_, conf::kPrivateKeyFileMode);
  }

 private:
  static Result<> Fetch(const ContextPtr& context, const std::string& url, const std::string& path, std::string& temp) {
    auto created = conf::CreateTempFile(path);
    if (!created) return std::unexpected(created.error());
    // Storing the name before the download starts lets the destructor remove a partly written file
    // when DownloadFile fails.
    temp = std::move(*created);
    return corvane::pkg::share::utils::DownloadFile(temp, url, {}, {.context = context});
  }

  std::string cert_path_;
  std::string key_path_;
  std::string cert_temp_;
  std::string key_temp_;
  std::error_code ignored_;
};

}  // namespace

nlohmann::ordered_json ToJSON(const registrationRequest& request) {
  return {{"email", request.Email}, {"password", request.Password}};
}

nlohmann::ordered_json ToJSON(const registrationResponse& response) {
  nlohmann::ordered_json projects = nlohmann::ordered_json::array();
  for (const auto& project : response.ProjectList) projects.push_back({{"name", project.Name}, {"id", project.ID}});
  return {{"token", response.Token}, {"projectList", std::move(projects)}};
}

std::string getEth1Mac(const ContextPtr& context) {
  const platform::Reply reply = AppRequest(context, kEthernetBound, "device/ethernets/1");
  // The caller cannot tell a failed request from a reply without a MAC: both give an empty string,
  // and just the log shows the failure.
  if (reply.error) {
    Logger().Error("failed to get ethernets info, err:" + reply.error->message());
    return {};
  }
  std::string mac;
  for (const char c : jsonpath::Get(reply.body, "data.mac").str()) {
    // "00:90:e8:0a:1b:2c" becomes "0090E80A1B2C". The cast to unsigned char is needed because
    // toupper is undefined for negative char values.
    if (c != ':') mac.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return mac;
}

namespace {

Result<> loginToVoq(const ContextPtr& context, const CloudTarget& target, const std::string& email,
                    const std::string& password, std::string& token) {
  // An indent of -1 writes compact JSON, and the replace handler swaps invalid UTF-8 in the email
  // or password for U+FFFD where the default handler would throw.
  const std::string body = gofmt::HTMLEscapeJSON(
      ToJSON(registrationRequest{email, password}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  const auto reply = CloudRequest(context, target.APIHost, target.CAChain, "POST", "/api/v1/login", body);
  if (reply.error) return std::unexpected(gofmt::Errorf("perform login request failed, err:%s", *reply.error));
  // A reply without data.token leaves the token empty and raises no error here; the failure shows
  // in the project request that follows.
  token = jsonpath::Get(reply.body, "data.token").str();
  return {};
}

Result<> getProjectList(const ContextPtr& context, const CloudTarget& target, const std::string& token,
                        const std::string& projectType, std::vector<voqProject>& projects) {
  // The type comes from the caller's query: escaped, it stays one query value.
  const std::string path = "/api/v1/projects?offset=0&order=createdAt&sort=desc&type=" +
                           internal::util::EscapeSegment(projectType);
  const auto reply = CloudRequest(context, target.APIHost, target.CAChain, "GET", path, "", Bearer(token));
  if (reply.error) return std::unexpected(gofmt::Errorf("get project request failed, err:%s", *reply.error));
  // A missing or null data yields no elements, so the list stays empty without an error. A project
  // that lacks a member is kept, with an empty string in its place.
  for (const auto& project : jsonpath::Get(reply.body, "data").array()) {
    projects.push_back({project.get("name").str(), project.get("projectId").str()});
  }
  return {};
}

// Carries the device's details from the first task of enroll to the second.
struct EnrollParameters {
  std::string SerialNumber;
  std::string ModelName;
  std::string FirmwareVersion;
  std::string Mac;
};

Result<> prepareEnrollParameters(const ContextPtr& context, EnrollParameters& parameters) {
  const platform::Reply reply = AppRequest(context, kDeviceInfoBound, "device/general");
  if (reply.error) return std::unexpected(gofmt::Errorf("get system info failed, err:%s", *reply.error));
  const auto data = jsonpath::Get(reply.body, "data");
  parameters.SerialNumber = data.get("serialNumber").str();
  parameters.ModelName = data.get("modelName").str();
  parameters.FirmwareVersion = data.get("firmwareVersion").str();
  // Unlike the device/general request above, a failed MAC lookup does not stop the enrolment; Mac
  // is then sent as an empty string.
  parameters.Mac = getEth1Mac(context);
  std::cout << "mac: " << parameters.Mac << "\nsn: " << parameters.SerialNumber
            << "\nmodelName: " << parameters.ModelName << "\nfirmwareVersion: " << parameters.FirmwareVersion
            << std::endl;
  return {};
}

// The enrolment body: every member a JSON string, in the order the cloud documents.
std::string EnrollBody(const EnrollParameters& parameters, const std::string& projectID, const std::string& version) {
  const auto& setting = internal::util::GetCloudSetting();
  // The views point into the arguments and the cloud setting, so the array must not outlive this
  // call.
  const std::pair<const char*, std::string_view> members[] = {
      {"modelName", parameters.ModelName},
      {"mac", parameters.Mac},
      {"serialNumber", parameters.SerialNumber},
      {"projectId", projectID},
      {"voqClientName", setting.VOQ.ClientName},
      {"voqProfileEdition", setting.VOQ.Edition},
      {"voqClientVersion", version},
      {"voqClientOSType", "Linux"},
      {"voqClientFirmwareVersion", parameters.FirmwareVersion},
  };
  std::string body = "{";
  for (const auto& [name, value] : members) {
    // On the first pass the body is just "{" with size 1, so the comma is written before each
    // member except the first.
    if (body.size() > 1) body += ",";
    body += gofmt::JSONQuote(name) + ":" + gofmt::JSONQuote(value);
  }
  return body + "}";
}

// A refusal reads "code:%d, msg:<body>": the cloud's own body (up to a further ", msg:") is the
// error; any other failure keeps its text.
Error EnrollError(const Error& error) {
  // In "code:404, msg:{...}" the separator is found at 8 and is 6 long, which puts begin at 14,
  // the opening brace of the body.
  constexpr std::string_view kSeparator = ", msg:";
  const std::string& text = error.message();
  const auto first = text.find(kSeparator);
  if (first == std::string::npos) return error;
  const auto begin = first + kSeparator.size();
  const auto end = text.find(kSeparator, begin);
  return Error(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
}

// The order matters: the pair is fetched, put in place and imported before the record takes the
// project, so a failure in any of these steps leaves the record's project fields as they were.
Result<> enrollDevice(const ContextPtr& context, Setting& record, const CloudTarget& target, const std::string& token,
                      const EnrollParameters& parameters, const std::string& projectID,
                      const std::string& projectName) {
  const std::string body = EnrollBody(parameters, projectID, AgentVersion(context));
  const auto reply =
      CloudRequest(context, target.APIHost, target.CAChain, "POST", "/api/v1/projects/enroll", body, Bearer(token));
  if (reply.error) return std::unexpected(EnrollError(*reply.error));

  // Created only once the cloud has accepted the enrolment, so a refusal leaves the certificate
  // folder alone. Its destructor runs on each exit below, the throw included.
  PairDownload pair;
  if (auto fetched = pair.fetch_cert(context, jsonpath::Get(reply.body, "data.enrollCertLink").str()); !fetched) {
    return std::unexpected(gofmt::Errorf("download cert failed, err:%v", fetched.error()));
  }
  if (auto fetched = pair.fetch_key(context, jsonpath::Get(reply.body, "data.enrollPKLink").str()); !fetched) {
    return std::unexpected(gofmt::Errorf("download key failed, err:%v", fetched.error()));
  }
  if (auto placed = pair.commit(); !placed) {
    return std::unexpected(gofmt::Errorf("download key failed, err:%v", placed.error()));
  }

  if (auto loaded = record.Certificates.loadEnrollCerts(); !loaded) {
    // Reaches the route that started the enrolment as its reply.
    throw internal::server::httpError(400, loaded.error().message());
  }
  record.ConnStatus.ProjectID = projectID;
  record.ConnStatus.ProjectName = projectName;
  (void)record.Certificates.check();
  (void)saveConf(record);
  return {};
}

}  // namespace

RegisterResult register_(const ContextPtr& context, const Setting& record, const std::string& email,
                         const std::string& password, const std::string& projectType) {
  const CloudTarget target = SelectCloudTarget(record.Conn.JexTarget);
  RegisterResult result;
  Jobs jobs;
  // The second task reads the token that the first one wrote into result, so they cannot be
  // swapped. A failed login ends the run before the list is requested.
  jobs.Tasks = {
      {"login to voq", [&] { return loginToVoq(context, target, email, password, result.Token); }, {}},
      {"get project list",
       [&] { return getProjectList(context, target, result.Token, projectType, result.Projects); },
       {}},
  };
  jobs.Run(Logger(), true);
  result.Err = jobs.Err;
  return result;
}

Result<> enroll(const ContextPtr& context, Setting& record, const std::string& token, const std::string& projectID,
                const std::string& projectName) {
  const CloudTarget target = SelectCloudTarget(record.Conn.JexTarget);
  EnrollParameters parameters;
  Jobs jobs;
  // The lambdas hold references to this function's locals and parameters; parameters is filled by
  // the first task and read by the second.
  jobs.Tasks = {
      {"prepare enroll parameters", [&] { return prepareEnrollParameters(context, parameters); }, {}},
      {"enroll", [&] { return enrollDevice(context, record, target, token, parameters, projectID, projectName); }, {}},
  };
  // The httpError thrown by enrollDevice passes through Run to the caller of enroll; other
  // failures come back in jobs.Err.
  jobs.Run(Logger(), true);
  if (jobs.Err) return std::unexpected(*jobs.Err);
  return {};
}

Result<> confEnroll(const ContextPtr& context, Setting& record, const std::string& email, const std::string& password,
                    const std::string& projectName, const std::string& projectType) {
  RegisterResult registered;
  Jobs jobs;
  jobs.Tasks = {
      {"registration",
       [&]() -> Result<> {
         // register_ reports failure inside its result, so the error has to be turned into a
         // failed Result here, or the enrollment task would run after a refused login.
         registered = register_(context, record, email, password, projectType);
         if (registered.Err) return std::unexpected(*registered.Err);
         return {};
       },
       {}},
      {"enrollment",
       [&] {
         const auto& projects = registered.Projects;
         // The first project with an equal name wins. Without a match the id is empty and the
         // request is still sent, which leaves the refusal to the cloud.
         const auto found = std::find_if(projects.begin(), projects.end(),
                                         [&](const voqProject& project) { return project.Name == projectName; });
         return enroll(context, record, registered.Token, found != projects.end() ? found->ID : "", projectName);
       },
       {}},
      {"setup",
       [&] {
         // Set only after enroll has succeeded, so a failed enrolment never switches the
         // connection on. enrollDevice saved the record before this change, hence the second save,
         // whose failure does fail the flow.
         record.Conn.Enable = true;
         return saveConf(record);
       },
       {}},
  };
  jobs.Run(Logger(), true);
  if (jobs.Err) return std::unexpected(*jobs.Err);
  return {};
}

}  // namespace voq::pkg::voq
