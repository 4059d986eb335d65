#pragma once
// The platform's system routes on the fake application API, as the software-upgrade and reboot
// commands use them:
// - GET "/api/v1/system/update" (the scan, "?scan=true&patches=false") answers
//   {"count": n, "data": [...]} with the updates set, none at first;
// - PUT "/api/v1/system/update" (install, a JSON list of update names) answers 200
//   {"data": the list}; a body that is not a list of texts gets 400;
// - PUT "/api/v1/system/reboot" answers 200 {"data":"ok"}.
// Every request stays in the service's log with its method, path and query, headers and body, which
// is also how a test reads what the platform-API pass-through sent. A script for the same method and
// path (another status, a hang) takes the place of these answers.
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/fakeplatform/service.h"

namespace voq::testing::fakeplatform {

inline constexpr const char* kSystemUpdateRoute = "/api/v1/system/update";
inline constexpr const char* kSystemRebootRoute = "/api/v1/system/reboot";

class SystemRoutes {
 public:
  explicit SystemRoutes(ScriptedService& app);
  // The update routes answer the way the software-upgrade plugin reads them (a list of updates)
  // from this call on. Without it they belong to UpdateEndpoints (the update relay's view: the
  // update state with its product and patches).
  void Serve();
  SystemRoutes(const SystemRoutes&) = delete;
  SystemRoutes& operator=(const SystemRoutes&) = delete;

  // The updates the scan offers: a JSON list of objects with at least "name".
  void set_updates(nlohmann::json updates);
  [[nodiscard]] std::vector<LoggedRequest> scans() const;
  [[nodiscard]] std::vector<LoggedRequest> installs() const;
  [[nodiscard]] std::vector<LoggedRequest> reboots() const;

 private:
  Answer scan() const;

  ScriptedService& app_;
  mutable std::mutex mutex_;
  nlohmann::json updates_ = nlohmann::json::array();
};

}  // namespace voq::testing::fakeplatform
