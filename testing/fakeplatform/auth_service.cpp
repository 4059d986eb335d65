/*
 * Looks up the posted service name in a table of tokens that the test fills, under a mutex shared
 * with the setters. The configured status applies to token answers alone; a bad body or an unknown
 * name gets 400 regardless.
 */
#include "testing/fakeplatform/auth_service.h"

#include <nlohmann/json.hpp>

namespace voq::testing::fakeplatform {

void AuthService::set_token(const std::string& name, const std::string& token) {
  std::lock_guard lock(mutex_);
  tokens_[name] = token;
}

void AuthService::set_status(int status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

Answer AuthService::fallback(const LoggedRequest& request) {
  if (request.method != "POST" || request.path != "/services/auth") return ScriptedService::fallback(request);
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  // The order of the checks matters: the body must be an object before "name" is looked up, and a
  // string before it is read as one.
  if (body.is_discarded() || !body.is_object() || !body.contains("name") || !body["name"].is_string()) {
    return Answer::Json(400, R"({"error":{"code":400,"message":"invalid request body"}})");
  }
  const std::string name = body["name"].get<std::string>();
  std::lock_guard lock(mutex_);
  const auto found = tokens_.find(name);
  if (found == tokens_.end()) {
    return Answer::Json(400, nlohmann::json{{"error", {{"code", 400}, {"message", "unknown service " + name}}}}.dump());
  }
  return Answer::Json(status_, nlohmann::json{{"data", {{"token", found->second}}}}.dump());
}

}  // namespace voq::testing::fakeplatform
