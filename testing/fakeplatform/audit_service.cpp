/*
 * Answers posted audit entries with a status the test can change, and finds the entries again by
 * filtering the service's request log, so it keeps no list of its own.
 */
#include "testing/fakeplatform/audit_service.h"

#include <nlohmann/json.hpp>

namespace voq::testing::fakeplatform {

void AuditService::set_status(int status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

std::vector<std::string> AuditService::entries() const {
  std::vector<std::string> bodies;
  for (auto& request : requests()) {
    if (request.method == "POST" && request.path == "/audits") bodies.push_back(std::move(request.body));
  }
  return bodies;
}

Answer AuditService::fallback(const LoggedRequest& request) {
  if (request.method != "POST" || request.path != "/audits") return ScriptedService::fallback(request);
  // With exceptions turned off, a malformed body gives a discarded value, which is answered with
  // 400 below.
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return Answer::Json(400, R"({"error":{"code":400,"message":"invalid audit entry"}})");
  }
  std::lock_guard lock(mutex_);
  return Answer::Json(status_, R"({"data":"ok"})");
}

}  // namespace voq::testing::fakeplatform
