#pragma once
// The tag hub's catalogue and publish calls on the fake application API, as the hub's providers
// and monitor make them:
// - GET "/api/v1/tags/list" answers {"count","data","limit","offset","total"} with the tag
//   definitions set, kept (like the hub) to those whose provider, source and name contain one of
//   the comma-separated items of the "provider", "source" and "name" keys, without regard to case.
// - POST "/api/v1/tags/publish" is recorded and answered 200 with no body.
// GET "/api/v1/tags/monitor/{provider}/{source}" is the TagMonitor's. A script for the same method
// and path (another status, a hang) takes the place of these answers.
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/fakeplatform/service.h"

namespace voq::testing::fakeplatform {

class TagHubRoutes {
 public:
  static constexpr const char* kListRoute = "/api/v1/tags/list";
  static constexpr const char* kPublishRoute = "/api/v1/tags/publish";

  explicit TagHubRoutes(ScriptedService& app);
  TagHubRoutes(const TagHubRoutes&) = delete;
  TagHubRoutes& operator=(const TagHubRoutes&) = delete;

  // Serves these tag definitions (a JSON array) on the list route.
  void set_tags(nlohmann::json tags);
  // The bodies of the publish calls received, in arrival order.
  [[nodiscard]] std::vector<std::string> publishes() const;

 private:
  Answer list(const LoggedRequest& request);
  Answer publish(const LoggedRequest& request);

  ScriptedService& app_;
  mutable std::mutex mutex_;
  nlohmann::json tags_ = nlohmann::json::array();
  std::vector<std::string> publishes_;
};

}  // namespace voq::testing::fakeplatform
