/*
 * Installs responders for the reboot and update routes on the application service and reads its
 * log back by route. Reboot is answered from construction on, the update routes only after
 * Serve(). The list of updates has its own mutex, since tests set it while serving threads read
 * it.
 */
#include "testing/fakeplatform/system_routes.h"

#include <algorithm>

namespace voq::testing::fakeplatform {

SystemRoutes::SystemRoutes(ScriptedService& app) : app_(app) {
  app_.routes().respond("PUT", kSystemRebootRoute,
                        [](const LoggedRequest&) { return Answer::Json(200, R"({"data":"ok"})"); });
}

void SystemRoutes::Serve() {
  // The responder keeps this, so the object must outlive the requests that reach it. Each scan
  // reads the list anew.
  app_.routes().respond("GET", kSystemUpdateRoute, [this](const LoggedRequest&) { return scan(); });
  app_.routes().respond("PUT", kSystemUpdateRoute, [](const LoggedRequest& request) {
    // With exceptions turned off, broken JSON gives a discarded value, which is not an array and
    // so ends in the 400.
    const auto names = nlohmann::json::parse(request.body, nullptr, false);
    // An empty list passes, as all_of is true for no elements, and is answered with {"data":[]}.
    const bool texts = names.is_array() && std::all_of(names.begin(), names.end(),
                                                       [](const nlohmann::json& name) { return name.is_string(); });
    if (!texts) return Answer::Json(400, R"({"error":{"code":400,"message":"invalid input"}})");
    return Answer::Json(200, nlohmann::json{{"data", names}}.dump());
  });
}

void SystemRoutes::set_updates(nlohmann::json updates) {
  std::lock_guard lock(mutex_);
  updates_ = std::move(updates);
}

Answer SystemRoutes::scan() const {
  std::lock_guard lock(mutex_);
  // Before set_updates() this gives {"count":0,"data":[]}.
  return Answer::Json(200, nlohmann::json{{"count", updates_.size()}, {"data", updates_}}.dump());
}

std::vector<LoggedRequest> SystemRoutes::scans() const {
  return app_.routes().requests("GET", kSystemUpdateRoute);
}

std::vector<LoggedRequest> SystemRoutes::installs() const {
  return app_.routes().requests("PUT", kSystemUpdateRoute);
}

std::vector<LoggedRequest> SystemRoutes::reboots() const {
  return app_.routes().requests("PUT", kSystemRebootRoute);
}

}  // namespace voq::testing::fakeplatform
