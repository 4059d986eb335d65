#pragma once
// The tag hub's monitor calls on the fake application API, as the message groups' tag input makes
// them:
// - GET "/api/v1/tags/monitor/{provider}/{source}?tags=a,b" answers {"data": [...], "count": n}
//   with the records set for that source whose "tagName" was asked, in the order set; 400
//   {"message":"tag(s) not exist"} when none is, and 400 {"message": "invalid input, err: invalid
//   query key (k)"} for a query key other than "tags" (the hub also knows "streamInterval" and
//   "onChanged").
// - POST "/api/v1/tags/monitor/enable" and ".../disable" with {"id": ..., "list": {...}} are
//   recorded and answered {"data": the lists enabled for that id}; a body without an id of 1 to 128
//   printable characters or without "list" gets 400 {"message": "invalid input, err: ..."}.
// A script for the same method and path (a delay, an empty "data", another status) takes the
// place of these answers: script("GET", ReadRoute(provider, source), ...).
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testing/fakeplatform/service.h"

namespace voq::testing::fakeplatform {

struct TagMonitorControl {
  std::string action;  // "enable" or "disable"
  std::string body;
};

class TagMonitor {
 public:
  explicit TagMonitor(ScriptedService& app);
  TagMonitor(const TagMonitor&) = delete;
  TagMonitor& operator=(const TagMonitor&) = delete;

  // Serves these records (a JSON array of tag value records) for the source.
  void set_records(const std::string& provider, const std::string& source, nlohmann::json records);
  // The enable and disable calls received, in arrival order.
  [[nodiscard]] std::vector<TagMonitorControl> controls() const;

  // The request path of a source's reads, decoded ("/api/v1/tags/monitor/" + provider + "/" + source).
  [[nodiscard]] static std::string ReadRoute(const std::string& provider, const std::string& source);

 private:
  Answer control(const std::string& action, const LoggedRequest& request);
  Answer read(const std::string& provider, const std::string& source, const LoggedRequest& request);

  ScriptedService& app_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, nlohmann::json> records_;
  std::vector<TagMonitorControl> controls_;
  std::map<std::string, nlohmann::json> enabled_;  // by id: provider -> source -> tag names
};

}  // namespace voq::testing::fakeplatform
