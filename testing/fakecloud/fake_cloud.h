#pragma once
// The cloud's service API, faked: login, the project list and the enrolment of a device, over
// HTTPS, with the enrolment certificate and key signed by a test enrolment CA and offered for
// download. Tests use it in-process; the `fakecloud` program runs it for end-to-end runs.
//
//   POST /api/v1/login            {"email","password"} -> {"data":{"token":T}}; 401 for a wrong pair
//   GET  /api/v1/projects?...&type=X  (Bearer T)  -> {"data":[{"name","projectId","type"}...]}
//   POST /api/v1/projects/enroll  (Bearer T) {"modelName","mac","serialNumber","projectId",...}
//        -> {"data":{"enrollCertLink":URL,"enrollPKLink":URL}}; 404 for an unknown project
//   GET  /downloads/<id>/enroll.crt and /downloads/<id>/enroll.key   the issued pair, PEM
//
// The enrolment certificate's subject: CN the device id (the request's serial number, or
// "device-<n>" without one), O the project's organisation, and under 0.9.2342.19200300.100.1.53
// the JSON {"model_name","mac","serial_number"} of the request's members. Without a token, or with
// one it did not hand out, the API answers 401.
//
// With the device CA's files it also runs the registration service (registration_service.h) on a
// port of its own; a device's project there is the one it enrolled in, else the first project.
//
// The API is served by a plain HTTP service on loopback (the fakes' usual router, scripts and
// request log) behind a TLS front. The download links point at the plain service by default, so
// that a client that trusts only the system's roots can fetch them.
//
//   auto cloud = FakeCloud::Start({.port = 0, .cert_file = ..., .key_file = ...,
//                                  .enrolment_ca_cert_file = ..., .enrolment_ca_key_file = ...});
//   (*cloud)->add_account({"me@example.com", "pw", "t0k"});
//   (*cloud)->add_project({.name = "Plant", .id = "p-1"});
//   (*cloud)->script("POST", "/api/v1/projects/enroll", Answer::Json(403, R"({"error":...})"));
//   auto seen = (*cloud)->routes().requests("POST", "/api/v1/projects/enroll");
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "testing/fakecloud/pki.h"
#include "testing/fakecloud/registration_service.h"
#include "testing/fakecloud/tls_front.h"
#include "testing/fakeplatform/service.h"

namespace voq::testing::fakecloud {

using ::voq::testing::fakeplatform::Answer;
using ::voq::testing::fakeplatform::LoggedRequest;

struct CloudAccount {
  std::string email;
  std::string password;
  std::string token;
};

struct CloudProject {
  std::string name;
  std::string id;
  std::string type = "OVX";
  std::string organization = "VOQ Test Organization";
};

struct FakeCloudOptions {
  std::string host = "127.0.0.1";
  int port = 443;  // 0: any free port
  std::string cert_file{};
  std::string key_file{};
  std::string enrolment_ca_cert_file{};
  std::string enrolment_ca_key_file{};
  std::string backend_host = "127.0.0.1";
  int backend_port = 0;
  // The base of the download links; empty: "http://" + the plain service's address.
  std::string download_base{};
  // The registration service, when both files are given.
  std::string device_ca_cert_file{};
  std::string device_ca_key_file{};
  std::string register_host = "127.0.0.1";
  int register_port = 0;  // 0: any free port
  std::string iot_endpoint = "localhost";
  // The registration also on the service API's port, for clients that present an enrolment
  // certificate: the cloud serves both under one host name.
  bool register_on_service_port = false;
};

// One enrolment the cloud answered.
struct IssuedEnrolment {
  std::string device_id;
  std::string project_id;
  std::string organization;
  std::string personal_info;  // the JSON text under the attribute
  std::string cert_pem;
  std::string key_pem;
  std::string cert_link;
  std::string key_link;
};

class FakeCloud : public ::voq::testing::fakeplatform::ScriptedService {
 public:
  [[nodiscard]] static Result<std::unique_ptr<FakeCloud>> Start(const FakeCloudOptions& options);
  ~FakeCloud() override;

  void add_account(CloudAccount account);
  void add_project(CloudProject project);
  [[nodiscard]] std::vector<IssuedEnrolment> enrolments() const;

  // The HTTPS port, and the plain service's base URL (also the default base of the links).
  [[nodiscard]] int https_port() const { return front_->port(); }
  [[nodiscard]] std::string plain_base() const { return "http://" + address(); }
  [[nodiscard]] int failed_handshakes() const { return front_->failed_handshakes(); }
  // The registration service; null when it was not asked for.
  [[nodiscard]] RegistrationService* registration() const { return registration_.get(); }

  // Stops the TLS front and the service; safe to call more than once.
  void stop();

 protected:
  Answer fallback(const LoggedRequest& request) override;

 private:
  FakeCloud() : ScriptedService("cloud") {}
  Answer login(const LoggedRequest& request);
  Answer projects(const LoggedRequest& request);
  Answer enroll(const LoggedRequest& request);
  Answer download(const std::string& id, const std::string& file);
  // The account of the request's bearer token, or nullptr. Call with mutex_ held.
  const CloudAccount* authorized(const LoggedRequest& request) const;
  RegisteredProject project_of(const std::string& device_id) const;

  FakeCloudOptions options_;
  std::string ca_cert_pem_;
  std::string ca_key_pem_;
  std::unique_ptr<TlsFront> front_;
  std::unique_ptr<RegistrationService> registration_;
  mutable std::mutex mutex_;
  std::vector<CloudAccount> accounts_;
  std::vector<CloudProject> projects_;
  std::vector<IssuedEnrolment> enrolments_;
  int next_device_ = 1;
};

// A fake on loopback, on free ports, with every part of the test PKI (the registration included).
[[nodiscard]] FakeCloudOptions LoopbackOptions(const CloudPKI& pki);

}  // namespace voq::testing::fakecloud
