#pragma once
// Enrolment of the device in a project of the cloud service: the login with the project list, the
// enrolment with the device's parameters and the download of the enrolment certificate and key,
// and the combined flow of the login route. Each operation runs in the task of the HTTP request
// that started it and ends with that request's context; the password comes with each request and
// is never stored or logged.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "internal/task/context.h"
#include "pkg/voq/conf.h"

namespace voq::pkg::voq {

// The login body.
struct registrationRequest {
  std::string Email{};     // "email"
  std::string Password{};  // "password"
};

struct voqProject {
  std::string Name{};  // "name"
  std::string ID{};    // "id"
};

// The result of the login.
struct registrationResponse {
  std::string Token{};                    // "token"
  std::vector<voqProject> ProjectList{};  // "projectList"
};

// The input of the enrolment.
struct Enrollment {
  std::string Token{};        // "token"
  std::string ProjectID{};    // "projectID"
  std::string ProjectName{};  // "projectName"
};

// The input of the combined flow.
struct loginInfo {
  registrationRequest Request{};
  std::string ProjectName{};  // "project"
};

[[nodiscard]] nlohmann::ordered_json ToJSON(const registrationRequest& request);
[[nodiscard]] nlohmann::ordered_json ToJSON(const registrationResponse& response);

// What register_ returns: the token and the projects gathered so far, also when a step failed.
struct RegisterResult {
  std::string Token{};
  std::vector<voqProject> Projects{};
  std::optional<Error> Err{};
};

// Logs in to the cloud that record.Conn.JexTarget selects and lists the projects of the type.
// ("register" itself is a keyword.)
[[nodiscard]] RegisterResult register_(const internal::task::ContextPtr& context, const Setting& record,
                                       const std::string& email, const std::string& password,
                                       const std::string& projectType);

// Enrols the device in the project: the enrolment certificate and key replace "enroll.crt" and
// "enroll.key" of the certificate folder, are imported into the secrets service, and the record
// takes the project and the certificate's details and is saved. A failed import raises
// internal::server::httpError 400 with the import's error.
Result<> enroll(const internal::task::ContextPtr& context, Setting& record, const std::string& token,
                const std::string& projectID, const std::string& projectName);

// Login, enrolment in the project of that name (exact match), then the connection switched on and
// the record saved. The first failure ends it.
Result<> confEnroll(const internal::task::ContextPtr& context, Setting& record, const std::string& email,
                    const std::string& password, const std::string& projectName, const std::string& projectType);

// The MAC address of the device's first Ethernet port, upper case without colons; empty when the
// platform cannot tell.
[[nodiscard]] std::string getEth1Mac(const internal::task::ContextPtr& context);

}  // namespace voq::pkg::voq
