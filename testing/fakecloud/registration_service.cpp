/*
 * Answers device registration with freshly signed certificates, or with a preset failure. Start
 * loads the CA files into memory, opens a plain HTTP listener and puts a TLS front before it that
 * checks client certificates. A request comes through the front to fallback, which hands a POST on
 * the register path to registration; there the reply chosen with set_reply decides the answer.
 * mutex_ guards that reply, the device counter and the lists of issued pairs, and is not held
 * while certificates are signed.
 */
#include "testing/fakecloud/registration_service.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "testing/fakecloud/certificate_issuer.h"

namespace voq::testing::fakecloud {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr const char* kRegisterPath = "/api/v1/register";

// The HTTP status and the code in the body are independent: a deleted device gets status 200 with
// code 110, so a client has to read the body.
Answer ServiceError(int status, int code, const std::string& message) {
  return Answer::Json(status, json{{"error", {{"code", code}, {"message", message}}}}.dump());
}

}  // namespace

Result<std::unique_ptr<RegistrationService>> RegistrationService::Start(const RegistrationOptions& options,
                                                                        ProjectLookup lookup) {
  std::unique_ptr<RegistrationService> service(new RegistrationService());
  service->options_ = options;
  service->lookup_ = std::move(lookup);
  // Pairs each file option with the member that takes its text; an unreadable file fails the start
  // here instead of a later request.
  for (auto [path, text] : {std::pair{&options.enrolment_ca_cert_file, &service->enrolment_ca_cert_pem_},
                            std::pair{&options.enrolment_ca_key_file, &service->enrolment_ca_key_pem_},
                            std::pair{&options.device_ca_cert_file, &service->device_ca_cert_pem_},
                            std::pair{&options.device_ca_key_file, &service->device_ca_key_pem_}}) {
    auto read = ReadTextFile(*path);
    if (!read) return std::unexpected(read.error());
    *text = std::move(*read);
  }
  // Port 0 takes any free port; this must come before the front, which is given the resulting
  // port() as its backend.
  if (auto listening = service->listen_tcp(options.backend_host, 0); !listening) {
    return std::unexpected(listening.error());
  }
  auto front = TlsFront::Start({.host = options.host,
                                .port = options.port,
                                .cert_file = options.cert_file,
                                .key_file = options.key_file,
                                .client_ca_file = options.enrolment_ca_cert_file,
                                .backend_host = options.backend_host,
                                .backend_port = service->port()});
  if (!front) return std::unexpected(front.error());
  service->front_ = std::move(*front);
  service->start();
  return service;
}

// Stops here, while the members still exist, because a request in progress uses the keys, the
// lists and mutex_.
RegistrationService::~RegistrationService() {
  stop();
}

// The front goes first so that no new request comes through it while the service stops; front_ is
// null when Start failed before making it.
void RegistrationService::stop() {
  if (front_) front_->stop();
  ScriptedService::stop();
}

void RegistrationService::set_reply(RegisterReply reply) {
  std::lock_guard lock(mutex_);
  reply_ = reply;
}

std::vector<IssuedPair> RegistrationService::devices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

std::vector<IssuedPair> RegistrationService::renewals() const {
  std::lock_guard lock(mutex_);
  return renewals_;
}

Answer RegistrationService::fallback(const LoggedRequest& request) {
  if (request.method == "POST" && request.path == kRegisterPath) return registration(request);
  return Answer::Text(404, "404 page not found");
}

Answer RegistrationService::registration(const LoggedRequest& request) {
  // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
  // ends in the 400 below.
  const json body = json::parse(request.body, nullptr, false);
  bool valid = body.is_object();
  for (const char* member : {"mac", "serialNumber", "modelName"}) {
    // contains must come first: operator[] on a const json object requires the key to exist.
    valid = valid && body.contains(member) && body[member].is_string();
  }
  if (!valid) return ServiceError(400, 400, "invalid request body");
  const std::string serial_number = body["serialNumber"];
  RegisterReply reply;
  std::string device_id;
  {
    // The number is used up whatever the reply is: two requests with empty serial numbers get
    // device-1 and device-2 even if the first is answered as retired.
    std::lock_guard lock(mutex_);
    reply = reply_;
    device_id = serial_number.empty() ? "device-" + std::to_string(next_device_++) : serial_number;
  }
  const RegisteredProject project = lookup_ ? lookup_(device_id) : RegisteredProject{};

  switch (reply) {
    case RegisterReply::Deleted:
      return ServiceError(200, 110, "Device is already deleted");
    case RegisterReply::Retired:
      return ServiceError(403, 118, "Device is already retired");
    case RegisterReply::ServerError:
      return Answer::Text(500, "internal server error");
    case RegisterReply::Hang:
      return Answer{.status = 200, .body = "{}", .hang = true};
    case RegisterReply::NoDeviceCertificate:
      return Answer::Json(200, ordered_json{{"data", {{"hostname", options_.iot_endpoint}}},
                                            {"projectName", project.name},
                                            {"projectId", project.id}}
                                   .dump());
    case RegisterReply::Renew: {
      // Carries the serial number as sent, so it stays empty when device_id was made up as
      // device-1.
      const std::string personal_info = ordered_json{
          {"model_name", body["modelName"]},
          {"mac", body["mac"]},
          {"serial_number", serial_number}}.dump();
      auto renewed = IssueEnrolmentCertificate(device_id, project.organization, personal_info, enrolment_ca_cert_pem_,
                                               enrolment_ca_key_pem_);
      if (!renewed) return ServiceError(500, 500, renewed.error().message());
      {
        // Recorded before the answer is returned, so a caller that has the answer finds the pair
        // in renewals().
        std::lock_guard lock(mutex_);
        renewals_.push_back({device_id, renewed->cert_pem, renewed->key_pem});
      }
      return Answer::Json(
          200, ordered_json{{"error", {{"code", 105}, {"message", "Renewing certificate"}}},
                            {"newEnrollCA", {{"enrollCert", renewed->cert_pem}, {"enrollPK", renewed->key_pem}}}}
                   .dump());
    }
    case RegisterReply::Register:
      break;
  }

  const auto now = std::chrono::system_clock::now();
  // Valid from an hour ago, which tolerates a client clock that runs slightly behind, until 365
  // days from now.
  auto issued = IssueCertificate({.subject = {{"CN", device_id}},
                                  .not_before = now - std::chrono::hours(1),
                                  .not_after = now + std::chrono::hours(24 * 365),
                                  .ca_cert_pem = device_ca_cert_pem_,
                                  .ca_key_pem = device_ca_key_pem_});
  if (!issued) return ServiceError(500, 500, issued.error().message());
  {
    std::lock_guard lock(mutex_);
    devices_.push_back({device_id, issued->cert_pem, issued->key_pem});
  }
  return Answer::Json(
      200, ordered_json{{"data", {{"hostname", options_.iot_endpoint}}},
                        {"projectName", project.name},
                        {"projectId", project.id},
                        {"registerCA", {{"registerCert", issued->cert_pem}, {"registerPK", issued->key_pem}}}}
               .dump());
}

}  // namespace voq::testing::fakecloud
