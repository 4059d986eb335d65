/*
 * Imitates the software-update API with a small state: the update data, the time of the last scan,
 * the history and an optional fixed answer to installations. Requests read or change that state
 * through responders that hold this object's address, so it must outlive their use. The setters
 * and counters reach the same state under one mutex, and a change shows from the next request on.
 */
#include "testing/fakeplatform/update_routes.h"

#include <nlohmann/json.hpp>

#include "internal/web/web.h"

namespace voq::testing::fakeplatform {
namespace {

constexpr const char* kUpdate = "/api/v1/system/update";

// True when the request's query holds scan=true.
bool Scans(const LoggedRequest& request) {
  const auto question = request.target.find('?');
  if (question == std::string::npos) return false;
  internal::web::Request parsed;
  parsed.raw_query = request.target.substr(question + 1);
  // Only the exact text "true" counts, so "scan=1" or "scan=TRUE" reads the state without a scan.
  return parsed.query("scan").value_or("") == "true";
}

}  // namespace

UpdateEndpoints::UpdateEndpoints(ScriptedService& app) {
  auto& routes = app.routes();
  routes.respond("GET", kUpdate, [this](const LoggedRequest& request) { return State(request); });
  routes.respond("GET", std::string(kUpdate) + "/history", [this](const LoggedRequest&) {
    std::lock_guard lock(mutex_);
    // The history is spliced in as it stands, so it must already be valid JSON text.
    return Answer::Json(200, "{\"data\":" + history_ + "}");
  });
  routes.respond("PUT", kUpdate, [this](const LoggedRequest& request) {
    const auto names = nlohmann::json::parse(request.body, nullptr, false);
    // A body that does not parse is no array either, so it gets the same 400. Both are turned away
    // before the recording and do not appear in installs().
    if (!names.is_array()) {
      return Answer::Json(400, R"({"error":{"code":400,"message":"invalid input, err: not a list"}})");
    }
    std::lock_guard lock(mutex_);
    installs_.push_back(request.body);
    // Checked after the body was recorded, so a scripted refusal still counts as an installation
    // asked for.
    if (install_answer_) return *install_answer_;
    return Answer::Json(200, R"({"data":"installing"})");
  });
}

Answer UpdateEndpoints::State(const LoggedRequest& request) {
  std::lock_guard lock(mutex_);
  // The scan comes before the body is built, so the answer to the scanning request already carries
  // the new time. It overwrites a time given through set_checktime.
  if (Scans(request)) {
    ++scans_;
    checktime_ = kUpdateCheckTime;
  }
  std::string body = "{";
  // The time is plain text and is quoted and escaped here, while the data is JSON text already and
  // goes in unchanged.
  if (!checktime_.empty()) body += "\"checktime\":" + nlohmann::json(checktime_).dump() + ",";
  body += "\"data\":" + data_ + "}";
  return Answer::Json(200, std::move(body));
}

void UpdateEndpoints::set_data(std::string data_json) {
  std::lock_guard lock(mutex_);
  data_ = std::move(data_json);
}

void UpdateEndpoints::set_checktime(std::string text) {
  std::lock_guard lock(mutex_);
  checktime_ = std::move(text);
}

void UpdateEndpoints::set_history(std::string data_json) {
  std::lock_guard lock(mutex_);
  history_ = std::move(data_json);
}

void UpdateEndpoints::set_install_answer(std::optional<Answer> answer) {
  std::lock_guard lock(mutex_);
  install_answer_ = std::move(answer);
}

std::size_t UpdateEndpoints::scans() const {
  std::lock_guard lock(mutex_);
  return scans_;
}

std::vector<std::string> UpdateEndpoints::installs() const {
  std::lock_guard lock(mutex_);
  return installs_;
}

}  // namespace voq::testing::fakeplatform
