#pragma once
// The cloud's registration service, faked: HTTPS on a port of its own where every client must
// present a certificate of the enrolment CA (mutual TLS), and one route.
//
//   POST /api/v1/register  {"mac","serialNumber","modelName"} (all strings)
//        -> {"data":{"hostname":ENDPOINT},"projectName":N,"projectId":I,
//            "registerCA":{"registerCert":PEM,"registerPK":PEM}}
//        a body that is not such an object -> 400 {"error":{"code":400,"message":"invalid request body"}}
//
// The device certificate is signed by the test device CA; its subject's common name is the
// request's serial number ("device-<n>" without one), the name the device then uses on the MQTT
// broker. The project is the one the lookup names for that device.
//
// Besides scripts on the route (which win, as everywhere in the fakes), set_reply switches the
// route's behaviour to one of the cloud's other answers; the renewal (code 105) carries a freshly
// signed enrolment pair for the same device.
//
// The route is served by a plain HTTP service on loopback behind a TLS front, like the service API.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "testing/fakecloud/tls_front.h"
#include "testing/fakeplatform/service.h"

namespace voq::testing::fakecloud {

using ::voq::testing::fakeplatform::Answer;
using ::voq::testing::fakeplatform::LoggedRequest;

struct RegistrationOptions {
  std::string host = "127.0.0.1";
  int port = 0;             // 0: any free port
  std::string cert_file{};  // the server's certificate (chain) and key
  std::string key_file{};
  // Signs the renewed enrolment pairs, and (its certificate) verifies every client.
  std::string enrolment_ca_cert_file{};
  std::string enrolment_ca_key_file{};
  // Signs the device certificates.
  std::string device_ca_cert_file{};
  std::string device_ca_key_file{};
  // "data.hostname" of the answers: where the device finds its MQTT broker.
  std::string iot_endpoint = "localhost";
  std::string backend_host = "127.0.0.1";
};

// The project a device belongs to, by its device id (empty when unknown).
struct RegisteredProject {
  std::string id{};
  std::string name{};
  std::string organization{};  // of the renewed enrolment certificates
};
using ProjectLookup = std::function<RegisteredProject(const std::string& device_id)>;

enum class RegisterReply {
  Register,             // the device certificate, as above
  Renew,                // 200 {"error":{"code":105,...},"newEnrollCA":{"enrollCert","enrollPK"}}
  Deleted,              // 200 {"error":{"code":110,"message":"Device is already deleted"}}
  Retired,              // 403 {"error":{"code":118,"message":"Device is already retired"}}
  ServerError,          // 500, a plain text without "error"
  NoDeviceCertificate,  // 200 with hostname and project, without "registerCA"
  Hang,                 // no answer until the service stops (or routes().release())
};

// One answer of the service that carried a certificate: a device certificate, or a renewed
// enrolment pair.
struct IssuedPair {
  std::string device_id;
  std::string cert_pem;
  std::string key_pem;
};

class RegistrationService : public ::voq::testing::fakeplatform::ScriptedService {
 public:
  [[nodiscard]] static Result<std::unique_ptr<RegistrationService>> Start(const RegistrationOptions& options,
                                                                          ProjectLookup lookup);
  ~RegistrationService() override;

  void set_reply(RegisterReply reply);
  [[nodiscard]] std::vector<IssuedPair> devices() const;
  [[nodiscard]] std::vector<IssuedPair> renewals() const;

  [[nodiscard]] int https_port() const { return front_->port(); }
  // Handshakes that failed (a client without a certificate of the enrolment CA, or one that did not
  // trust the server).
  [[nodiscard]] int failed_handshakes() const { return front_->failed_handshakes(); }

  // Stops the TLS front and the service; safe to call more than once.
  void stop();

 protected:
  Answer fallback(const LoggedRequest& request) override;

 private:
  RegistrationService() : ScriptedService("registration") {}
  Answer registration(const LoggedRequest& request);

  RegistrationOptions options_;
  ProjectLookup lookup_;
  std::string enrolment_ca_cert_pem_;
  std::string enrolment_ca_key_pem_;
  std::string device_ca_cert_pem_;
  std::string device_ca_key_pem_;
  std::unique_ptr<TlsFront> front_;
  mutable std::mutex mutex_;
  RegisterReply reply_ = RegisterReply::Register;
  std::vector<IssuedPair> devices_;
  std::vector<IssuedPair> renewals_;
  int next_device_ = 1;
};

}  // namespace voq::testing::fakecloud
