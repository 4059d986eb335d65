// The routes that the service offers in place of the plugins' own for its connection "voq-1": the
// relays of the message groups and of store-and-forward, which hand the request to the plugin's
// route on the same router, and the dashboard groups, read and replaced through the uploader's
// routes.
#include <nlohmann/json.hpp>

#include "internal/gofmt/gofmt.h"
#include "internal/messages/group/conf_entry.h"
#include "internal/orvanta/requests.h"
#include "internal/server/server.h"
#include "pkg/voq/api.h"
#include "pkg/voq/builtin.h"
#include "pkg/voq/connect.h"
#include "pkg/voq/service.h"
#include "pkg/voq/system/request_scope.h"

namespace voq::pkg::voq {

using internal::messages::group::ConfEntry;
using internal::server::HTTPErrorBadRequest;
using internal::web::Call;

namespace {

// The plugins' routes, as written (not built from the settings' prefixes).
constexpr const char* kMessagesRoute = "/api/v1/remotectl/plugins/messages";
constexpr const char* kStoresRoute = "/api/v1/remotectl/plugins/stores";
constexpr const char* kDashboardValue = "dashboard";

// The dashboard group that a replacement with an empty list creates.
constexpr const char* kDefaultDashboard =
    R"({"enable":false,"outputTopic":"voq/$deviceid$/dashboard","properties":[{"key":"class","value":"dashboard"}],)"
    R"("tags":{"system":{"status":["cpuUsage","memoryUsage"]},"remote-ctrl":{}},"samplingMode":"allValues",)"
    R"("customSamplingRate":true,"pollingInterval":5,"sendOutThreshold":{"mode":"bySize","size":5120,"time":0,)"
    R"("sizeIdleTimer":{"enable":true,"time":30}}})";

// Looks at the values of the properties, not at their keys, and case counts: "type" with
// "dashboard" matches, "class" with "Dashboard" does not. A group without properties is no
// dashboard group.
bool IsDashboard(const ConfEntry& entry) {
  for (const auto& property : entry.Properties) {
    if (property.value() == kDashboardValue) return true;
  }
  return false;
}

// All or nothing: the first element that does not decode fails the whole list. "[]" gives an empty
// vector, which putDashboard takes as the wish for the default group, while "{}" parses but is
// refused as no list.
Result<std::vector<ConfEntry>> DecodeGroupList(std::string_view text) {
  // The last argument switches exceptions off, so broken text comes back as a discarded value.
  const auto list = nlohmann::json::parse(text, nullptr, false);
  if (list.is_discarded()) return Fail("invalid JSON");
  if (!list.is_array()) return Fail("the configuration is no list");
  std::vector<ConfEntry> groups;
  for (const auto& element : list) {
    ConfEntry entry;
    if (auto decoded = internal::messages::group::FromJSON(element, &entry); !decoded) {
      return std::unexpected(decoded.error());
    }
    groups.push_back(std::move(entry));
  }
  return groups;
}

// The error handler puts a replacement character where a string is not valid UTF-8; the default
// handler would throw.
std::string Compact(const nlohmann::ordered_json& value) {
  return internal::gofmt::HTMLEscapeJSON(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Asks the uploader's route for the groups of the service's connection, dashboard or not; the
// callers filter them. It relies on HTTPErrorBadRequest not returning, since the last line takes
// the list without a further test.
std::vector<ConfEntry> CurrentGroups(const internal::task::ContextPtr& ctx) {
  const auto reply = internal::orvanta::PluginReq(ctx, kConnectionID, "GET", "/messages", "");
  if (reply.error) HTTPErrorBadRequest("get messages configuration failed, err:%v", *reply.error);
  auto groups = DecodeGroupList(reply.body);
  if (!groups) HTTPErrorBadRequest("messages configuration is invalid, err:%v", groups.error());
  return std::move(*groups);
}

}  // namespace

// Puts id in the place of the topic's second part, whatever stood there:
// "voq/$deviceid$/dashboard" with "D" gives "voq/D/dashboard". A topic of fewer than three parts
// gives an empty string, which putDashboard refuses.
std::string toVoqTopic(std::string_view topic, std::string_view id) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto slash = topic.find('/', start);
    // Empty parts are kept: "a//b/" splits into "a", "", "b" and "", so it has four parts and
    // becomes "a/D/b/". Without a further slash, the rest of the topic is the last part.
    parts.push_back(topic.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 3) return {};
  // The parts are views, into topic and now into id, so both texts must live until the parts are
  // joined below.
  parts[1] = id;
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

// Rewrites the caller's request in place and sends it through the router a second time, so the
// global middleware sees it again, now under the plugin's path. Method and body stay as they came.
void Voq::relay(Call& call, const std::string& path) {
  auto& request = call.request();
  request.path = path;
  // The target has to follow the path and keep the query: with "x=1" it becomes the path followed
  // by "?x=1".
  request.target = request.raw_query.empty() ? path : path + "?" + request.raw_query;
  // After any value the caller gave: the plugin routes read the first one.
  request.headers.emplace_back("connectionid", kConnectionID);
  // route_ is set at the start of InitAPIs, which also registers the routes that lead here.
  route_->handle_call(call);
  // The inner dispatch has dealt with the request, so nothing further in the outer chain should
  // handle it again.
  call.abort();
}

void Voq::messagesPolicy(Call& call) {
  // The id is empty on the route without ":id", and the request then goes to the plain path. A
  // word such as "test" is passed on just like a number.
  const std::string& id = call.param("id");
  relay(call, id.empty() ? std::string(kMessagesRoute) : std::string(kMessagesRoute) + "/" + id);
}

void Voq::storeHandler(Call& call) {
  // One handler serves both GET and PUT, because the method travels on in the request.
  relay(call, kStoresRoute);
}

void Voq::getDashboard(Call& call) {
  const system::RequestScope scope(call, api_);
  // Starts as an array, so that without a dashboard group the answer is [] and not null.
  nlohmann::ordered_json selected = nlohmann::ordered_json::array();
  for (const auto& group : CurrentGroups(scope.ctx())) {
    if (IsDashboard(group)) selected.push_back(internal::messages::group::ToJSON(group));
  }
  internal::server::ReplyDataRaw(call, 200, Compact(selected));
}

// Replaces the dashboard groups in a fixed order: decode, complete and check the new groups,
// delete the stored dashboard groups, create the new ones, then send the change notice. Stored
// groups without the dashboard mark are left alone.
void Voq::putDashboard(Call& call) {
  auto groups = DecodeGroupList(call.request().body);
  if (!groups) HTTPErrorBadRequest("messages configuration is invalid, err:%v", groups.error());
  if (groups->empty()) {
    // The default's topic still holds "$deviceid$" as its second part; the loop below puts the
    // device's id there, as for a group that the caller sent.
    ConfEntry entry;
    (void)internal::messages::group::FromJSON(nlohmann::json::parse(kDefaultDashboard), &entry);
    groups->push_back(std::move(entry));
  }
  // Every group is made ready, and its topic checked, before anything is deleted: a bad group
  // leaves the dashboard as it was.
  const std::string deviceID = record().Certificates.CertificateInfo.deviceID;
  for (auto& group : *groups) {
    // Without the mark, getDashboard would not show the group and the next replacement would not
    // delete it. A group that has it gets no second one, so a list that is read and sent back does
    // not grow.
    if (!IsDashboard(group)) {
      pkg::ipc::MessageProperty marker;
      marker.set_key("class");
      marker.set_value(kDashboardValue);
      group.Properties.push_back(std::move(marker));
    }
    group.Topic = toVoqTopic(group.Topic, deviceID);
    // An empty device id is no error: before enrolment the default topic becomes "voq//dashboard",
    // which still has three parts.
    if (group.Topic.empty()) HTTPErrorBadRequest("messages topic is invalid");
  }

  const system::RequestScope scope(call, api_);
  const auto& ctx = scope.ctx();
  // The list is read once, before the first deletion, so the loop needs the remaining ids to stay
  // the same while groups are deleted.
  for (const auto& current : CurrentGroups(ctx)) {
    if (!IsDashboard(current)) continue;
    const auto reply = internal::orvanta::PluginReq(ctx, kConnectionID, "DELETE",
                                                    internal::gofmt::Sprintf("/messages/%d", current.ID), "");
    if (reply.error) HTTPErrorBadRequest("del messages failed, err:%v", *reply.error);
  }
  nlohmann::ordered_json created = nlohmann::ordered_json::array();
  for (const auto& group : *groups) {
    auto json = internal::messages::group::ToJSON(group);
    const auto reply = internal::orvanta::PluginReq(ctx, kConnectionID, "POST", "/messages", Compact(json));
    if (reply.error) HTTPErrorBadRequest("create messages failed, err:%v", *reply.error);
    // The caller gets back the groups as they were sent, not the plugin's replies. The move comes
    // after Compact has made its text.
    created.push_back(std::move(json));
  }
  // Sent once for the whole replacement, after the last group is created; a failure above ends the
  // request without it.
  const auto told =
      internal::orvanta::PluginReq(ctx, kConnectionID, "PUT", "/devicedb/onchange?name=voq&args=dashboard", "");
  if (told.error) HTTPErrorBadRequest("send onchange failed, err:%v", *told.error);
  internal::server::ReplyDataRaw(call, 200, Compact(created));
}

}  // namespace voq::pkg::voq
