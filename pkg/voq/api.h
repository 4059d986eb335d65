#pragma once
// Pieces of the service's HTTP API that stand on their own: the list of the device's applications,
// the rewrite of a dashboard topic, and the reading of the request bodies.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/task/context.h"
#include "pkg/voq/enroll.h"

namespace voq::pkg::voq {

// One application in the list of GET /voq/apps.
struct ConnectionData {
  bool Enable = false;        // "enable"
  std::string Name{};         // "name"
  std::string DisplayName{};  // "displayName"
  std::string Version{};      // "version"
  std::string Status{};       // "status": "good" or "error"
};

// The program's own version as the application list and the general data give it.
inline constexpr const char* kAgentVersion = "3.0.0";

// The platform's modules and the program itself, keyed by name (JSON object, names sorted).
[[nodiscard]] nlohmann::ordered_json getAPPInfo(const internal::task::ContextPtr& context);

// The topic with its second "/"-separated segment replaced by id; empty when the topic has fewer
// than three segments.
[[nodiscard]] std::string toVoqTopic(std::string_view topic, std::string_view id);

// The login and registration body: both members texts of 1 to 512 characters. The error tells
// what is wrong, in the words of the agent's request validation.
[[nodiscard]] Result<registrationRequest> bindRegistrationRequest(std::string_view body);
// The enrolment body: texts, each may be absent.
[[nodiscard]] Result<Enrollment> bindEnrollment(std::string_view body);

// The reply text of a failed enrolment: {"data":...} with the error's text inside as it is when it
// is a JSON document (the cloud's own error reply), else as a JSON string.
[[nodiscard]] std::string enrollmentFailureBody(const std::string& error);

}  // namespace voq::pkg::voq
