/*
 * Answers a small cloud API from in-memory lists of accounts, projects and enrolments. Start joins
 * up to three services: the plain HTTP service this class derives from, an optional registration
 * service, and a TLS front that forwards to them. Requests reaching fallback go by method and path
 * to login, projects, enroll or download; enroll has a certificate signed and appends it to a
 * list, and the place in that list becomes the number in the download links. One mutex guards the
 * three lists and the device counter, and the registration service comes back through a callback
 * to look up a device's project.
 */
#include "testing/fakecloud/fake_cloud.h"

#include <nlohmann/json.hpp>

#include "internal/web/web.h"
#include "testing/fakecloud/certificate_issuer.h"

namespace voq::testing::fakecloud {
namespace {

using json = nlohmann::json;

constexpr const char* kDownloadPrefix = "/downloads/";

// The status is repeated in the body: 401 with "unauthorized" gives
// {"error":{"code":401,"message":"unauthorized"}}.
Answer Refusal(int status, const std::string& message) {
  return Answer::Json(status, json{{"error", {{"code", status}, {"message", message}}}}.dump());
}

// Reuses the web layer's query parser by filling in only raw_query: the target
// "/api/v1/projects?type=OVX" leaves "type=OVX" to parse. A missing parameter and an empty one
// both come back as empty text.
std::string Query(const LoggedRequest& request, std::string_view name) {
  const auto question = request.target.find('?');
  if (question == std::string::npos) return {};
  internal::web::Request parsed;
  parsed.raw_query = request.target.substr(question + 1);
  return parsed.query(name).value_or("");
}

// A missing member and one that is not a string both read as empty, so {"serialNumber":1} counts
// as having no serial number and nothing throws.
std::string Member(const json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

// The remaining hosts and ports keep their defaults, loopback and 0. Passing both device CA files
// is what makes Start run the registration service.
FakeCloudOptions LoopbackOptions(const CloudPKI& pki) {
  return {.port = 0,
          .cert_file = pki.server.cert.string(),
          .key_file = pki.server.key.string(),
          .enrolment_ca_cert_file = pki.enrolment_ca.cert.string(),
          .enrolment_ca_key_file = pki.enrolment_ca.key.string(),
          .device_ca_cert_file = pki.device_ca.cert.string(),
          .device_ca_key_file = pki.device_ca.key.string()};
}

// The order follows what each part needs: the plain service listens first, because its port goes
// into the front's options and its address into the default links; the registration comes next,
// because the front may forward to its port. An early error return destroys the half-built cloud,
// whose destructor stops what exists.
Result<std::unique_ptr<FakeCloud>> FakeCloud::Start(const FakeCloudOptions& options) {
  std::unique_ptr<FakeCloud> cloud(new FakeCloud());
  cloud->options_ = options;
  auto ca_cert = ReadTextFile(options.enrolment_ca_cert_file);
  auto ca_key = ReadTextFile(options.enrolment_ca_key_file);
  if (!ca_cert) return std::unexpected(ca_cert.error());
  if (!ca_key) return std::unexpected(ca_key.error());
  cloud->ca_cert_pem_ = std::move(*ca_cert);
  cloud->ca_key_pem_ = std::move(*ca_key);
  if (auto listening = cloud->listen_tcp(options.backend_host, options.backend_port); !listening) {
    return std::unexpected(listening.error());
  }
  if (cloud->options_.download_base.empty()) cloud->options_.download_base = cloud->plain_base();
  if (!options.device_ca_cert_file.empty() && !options.device_ca_key_file.empty()) {
    // The callback keeps a raw pointer. Returning the unique_ptr does not move the object itself,
    // and the cloud owns the registration service and stops it before the rest, so the pointer
    // stays valid while it is in use.
    auto registration = RegistrationService::Start(
        {.host = options.register_host,
         .port = options.register_port,
         .cert_file = options.cert_file,
         .key_file = options.key_file,
         .enrolment_ca_cert_file = options.enrolment_ca_cert_file,
         .enrolment_ca_key_file = options.enrolment_ca_key_file,
         .device_ca_cert_file = options.device_ca_cert_file,
         .device_ca_key_file = options.device_ca_key_file,
         .iot_endpoint = options.iot_endpoint,
         .backend_host = options.backend_host},
        [raw = cloud.get()](const std::string& device_id) { return raw->project_of(device_id); });
    if (!registration) return std::unexpected(registration.error());
    cloud->registration_ = std::move(*registration);
  }
  // Without a registration service the option has no effect: the front then gets an empty client
  // CA file and 0 as the certified port.
  const bool shared_port = options.register_on_service_port && cloud->registration_ != nullptr;
  auto front = TlsFront::Start({.host = options.host,
                                .port = options.port,
                                .cert_file = options.cert_file,
                                .key_file = options.key_file,
                                .client_ca_file = shared_port ? options.enrolment_ca_cert_file : std::string(),
                                .backend_host = options.backend_host,
                                .backend_port = cloud->port(),
                                .certified_backend_port = shared_port ? cloud->registration_->port() : 0});
  if (!front) return std::unexpected(front.error());
  cloud->front_ = std::move(*front);
  cloud->start();
  return cloud;
}

// Stops the services while the members they use still exist; member destruction begins only after
// this body.
FakeCloud::~FakeCloud() {
  stop();
}

void FakeCloud::stop() {
  // The registration service asks this one for projects: it goes first.
  if (registration_) registration_->stop();
  if (front_) front_->stop();
  ScriptedService::stop();
}

void FakeCloud::add_account(CloudAccount account) {
  std::lock_guard lock(mutex_);
  accounts_.push_back(std::move(account));
}

void FakeCloud::add_project(CloudProject project) {
  std::lock_guard lock(mutex_);
  projects_.push_back(std::move(project));
}

// Returns a copy made under the lock, so a caller can go through it while further enrolments
// arrive.
std::vector<IssuedEnrolment> FakeCloud::enrolments() const {
  std::lock_guard lock(mutex_);
  return enrolments_;
}

// The result points into accounts_, where a push_back may move the elements, so it is good only
// while the lock is held. A header of just "Bearer " is turned away before the search, so an
// account with an empty token cannot match it. The scheme is compared with its case: "bearer t0k"
// yields nullptr.
const CloudAccount* FakeCloud::authorized(const LoggedRequest& request) const {
  const std::string header = request.header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (!header.starts_with(kBearer) || header.size() == kBearer.size()) return nullptr;
  const std::string token = header.substr(kBearer.size());
  for (const auto& account : accounts_) {
    if (account.token == token) return &account;
  }
  return nullptr;
}

// Takes the lock itself, so it must not be called with mutex_ held. The first loop has no break,
// so the latest enrolment wins: a device enrolled in p-1 and then in p-2 belongs to p-2. If the
// device is unknown, project_id stays empty and the second loop returns the first project; with no
// projects the result is empty.
RegisteredProject FakeCloud::project_of(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  std::string project_id;
  for (const auto& enrolment : enrolments_) {
    if (enrolment.device_id == device_id) project_id = enrolment.project_id;
  }
  for (const auto& project : projects_) {
    if (project_id.empty() || project.id == project_id) return {project.id, project.name, project.organization};
  }
  return {};
}

Answer FakeCloud::fallback(const LoggedRequest& request) {
  if (request.method == "POST" && request.path == "/api/v1/login") return login(request);
  if (request.method == "GET" && request.path == "/api/v1/projects") return projects(request);
  if (request.method == "POST" && request.path == "/api/v1/projects/enroll") return enroll(request);
  if (request.method == "GET" && request.path.starts_with(kDownloadPrefix)) {
    // "/downloads/1/enroll.crt" splits into "1" and "enroll.crt"; without a second slash the
    // request drops to the 404 below.
    const std::string rest = request.path.substr(std::string_view(kDownloadPrefix).size());
    const auto slash = rest.find('/');
    if (slash != std::string::npos) return download(rest.substr(0, slash), rest.substr(slash + 1));
  }
  return Answer::Text(404, "404 page not found");
}

Answer FakeCloud::login(const LoggedRequest& request) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object
  // either, so one check covers both bad syntax and a wrong type.
  const json body = json::parse(request.body, nullptr, false);
  if (!body.is_object()) return Refusal(400, "invalid request body");
  const std::string email = Member(body, "email");
  const std::string password = Member(body, "password");
  std::lock_guard lock(mutex_);
  for (const auto& account : accounts_) {
    if (account.email == email && account.password == password) {
      return Answer::Json(200, json{{"data", {{"token", account.token}, {"email", account.email}}}}.dump());
    }
  }
  return Refusal(401, "incorrect email or password");
}

Answer FakeCloud::projects(const LoggedRequest& request) {
  const std::string type = Query(request, "type");
  std::lock_guard lock(mutex_);
  if (authorized(request) == nullptr) return Refusal(401, "unauthorized");
  json list = json::array();
  for (const auto& project : projects_) {
    // An empty or absent type filters nothing out.
    if (!type.empty() && project.type != type) continue;
    list.push_back({{"name", project.name}, {"projectId", project.id}, {"type", project.type}});
  }
  // Read before the list is moved into the reply, since a moved-from list would count 0. It is the
  // number after filtering.
  const auto count = list.size();
  return Answer::Json(200, json{{"data", std::move(list)}, {"count", count}}.dump());
}

// Holds the lock twice and not in between: first to check the token and copy what it needs from
// the project, then to record the result. Key generation and signing run unlocked, so other
// requests are not held up. The project pointer stays inside the first block because add_project
// may move the elements once the lock is released.
Answer FakeCloud::enroll(const LoggedRequest& request) {
  const json body = json::parse(request.body, nullptr, false);
  if (!body.is_object()) return Refusal(400, "invalid request body");
  IssuedEnrolment enrolment;
  enrolment.project_id = Member(body, "projectId");
  const std::string serial_number = Member(body, "serialNumber");
  {
    std::lock_guard lock(mutex_);
    if (authorized(request) == nullptr) return Refusal(401, "unauthorized");
    const CloudProject* project = nullptr;
    for (const auto& candidate : projects_) {
      if (candidate.id == enrolment.project_id) project = &candidate;
    }
    if (project == nullptr) return Refusal(404, "project not found");
    enrolment.organization = project->organization;
    // The counter advances only when a number is used, so the first request without a serial
    // number becomes "device-1" however many named devices came before.
    enrolment.device_id = serial_number.empty() ? "device-" + std::to_string(next_device_++) : serial_number;
  }
  // ordered_json keeps the members as written here; plain json would sort them and put mac first,
  // changing the exact text stored in the certificate.
  enrolment.personal_info = nlohmann::ordered_json{
      {"model_name", Member(body, "modelName")},
      {"mac", Member(body, "mac")},
      {"serial_number",
       serial_number}}.dump();
  auto issued = IssueEnrolmentCertificate(enrolment.device_id, enrolment.organization, enrolment.personal_info,
                                          ca_cert_pem_, ca_key_pem_);
  if (!issued) return Refusal(500, issued.error().message());
  enrolment.cert_pem = std::move(issued->cert_pem);
  enrolment.key_pem = std::move(issued->key_pem);

  std::lock_guard lock(mutex_);
  // The number is taken and the entry appended under one lock, so two enrolments cannot share a
  // link. With an empty list the first gets 1, stored at index 0.
  const std::string base = options_.download_base + kDownloadPrefix + std::to_string(enrolments_.size() + 1);
  enrolment.cert_link = base + "/enroll.crt";
  enrolment.key_link = base + "/enroll.key";
  // Built before the move below, which empties the link strings.
  const json reply = {{"data", {{"enrollCertLink", enrolment.cert_link}, {"enrollPKLink", enrolment.key_link}}}};
  enrolments_.push_back(std::move(enrolment));
  return Answer::Json(200, reply.dump());
}

Answer FakeCloud::download(const std::string& id, const std::string& file) {
  std::lock_guard lock(mutex_);
  std::size_t index = 0;
  try {
    // Text that is no number, or one too large, throws and leaves index at 0, which the range
    // check rejects because numbering starts at 1. "0" itself fails the same way.
    index = std::stoul(id);
  } catch (...) {
  }
  if (index == 0 || index > enrolments_.size()) return Answer::Text(404, "404 page not found");
  const IssuedEnrolment& enrolment = enrolments_[index - 1];
  if (file == "enroll.crt")
    return {.status = 200, .body = enrolment.cert_pem, .content_type = "application/x-pem-file"};
  if (file == "enroll.key") return {.status = 200, .body = enrolment.key_pem, .content_type = "application/x-pem-file"};
  return Answer::Text(404, "404 page not found");
}

}  // namespace voq::testing::fakecloud
