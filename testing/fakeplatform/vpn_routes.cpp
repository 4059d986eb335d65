/*
 * Serves the routes the agent's VPN calls and relays the agent's own route groups to its socket.
 * The device database and source-NAT entries are answered from memory, where a test can inspect
 * them. The status route and the fallback both end in PassOn, which turns the logged request into
 * a client call and its result into the answer. The handlers hold this object's address, so it
 * must outlive their use.
 */
#include "testing/fakeplatform/vpn_routes.h"

#include <nlohmann/json.hpp>

#include "internal/httpclient/client.h"

namespace voq::testing::fakeplatform {
namespace {

constexpr const char* kSnatInterfaces = "/api/v1/device/firewall/user/snat/interfaces";

// The groups whose requests the platform hands to the agent.
bool AgentGroup(std::string_view path) {
  for (const std::string_view group : {"/api/v1/voq", "/api/v1/openvpn"}) {
    // The slash check keeps whole path segments: "/api/v1/voq/x" belongs to the group,
    // "/api/v1/voqx" does not. Indexing at the group's length stays in range, because a path that
    // starts with the group and is not equal to it is longer.
    if (path == group || (path.starts_with(group) && path[group.size()] == '/')) return true;
  }
  return false;
}

Answer Message(int status, const std::string& text) {
  return Answer::Json(status, nlohmann::json{{"message", text}}.dump());
}

}  // namespace

VpnEndpoints::VpnEndpoints(ScriptedService& app) {
  auto& routes = app.routes();
  routes.respond("POST", "/api/v1/devicedb", [this](const LoggedRequest& request) {
    std::lock_guard lock(mutex_);
    device_db_.push_back(request.body);
    return Answer::Json(200, R"({"data":"ok"})");
  });
  routes.respond("POST", kSnatInterfaces, [this](const LoggedRequest& request) {
    const auto entry = nlohmann::json::parse(request.body, nullptr, false);
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) {
      return Message(400, "invalid input");
    }
    std::lock_guard lock(mutex_);
    // Posting a name again replaces its entry, and an entry without "wanifaces" is stored as "[]".
    snat_[entry["name"].get<std::string>()] = entry.value("wanifaces", nlohmann::json::array()).dump();
    return Answer::Json(200, nlohmann::json{{"data", entry}}.dump());
  });
  routes.respond("DELETE", std::string(kSnatInterfaces) + "/openvpnClient", [this](const LoggedRequest&) {
    std::lock_guard lock(mutex_);
    // The erase count tells whether the entry was there, so deleting it a second time gives 404.
    if (snat_.erase("openvpnClient") == 0) return Message(404, "interface not found");
    return Answer::Json(200, R"({"data":"ok"})");
  });
  routes.respond("PUT", "/api/v1/openvpn/status", [this](const LoggedRequest& request) { return PassOn(request); });
  app.set_fallback([this](const LoggedRequest& request) {
    // The fallback gets what no route took, so paths outside the agent's groups must end here with
    // the 404.
    if (!AgentGroup(request.path)) return Answer::Text(404, "404 page not found");
    return PassOn(request);
  });
}

void VpnEndpoints::set_agent_socket(std::string path) {
  std::lock_guard lock(mutex_);
  agent_socket_ = std::move(path);
}

std::map<std::string, std::string> VpnEndpoints::snat_interfaces() const {
  std::lock_guard lock(mutex_);
  return snat_;
}

std::vector<std::string> VpnEndpoints::device_db_posts() const {
  std::lock_guard lock(mutex_);
  return device_db_;
}

Answer VpnEndpoints::PassOn(const LoggedRequest& request) {
  internal::httpclient::Request forward;
  forward.method = request.method;
  // The target is used instead of the path so that the query travels along. The host only
  // completes the URL, as the agent is reached through the socket set below.
  forward.url = "http://unix" + request.target;
  {
    // The lock covers just the copy of the socket path. Held during the call, it would block the
    // other routes for as long as the agent takes, including those the agent may itself call
    // before it answers.
    std::lock_guard lock(mutex_);
    forward.unix_socket = agent_socket_;
  }
  const std::string type = request.header("Content-Type");
  forward.headers = {{"Content-Type", type.empty() ? "application/json" : type}};
  if (!request.body.empty()) forward.body = request.body;
  forward.keep_alive = false;
  // The agent's slowest routes (a login through the cloud, a removal) answer within a minute.
  forward.timeout = std::chrono::seconds(60);
  auto answer = internal::httpclient::Do(forward);
  // This is the case of no HTTP answer at all. An error status from the agent is an answer and is
  // passed back with its own body and content type.
  if (!answer) return Message(502, answer.error().message());
  Answer reply{.status = answer->status, .body = answer->body};
  reply.content_type = answer->Header("Content-Type");
  return reply;
}

}  // namespace voq::testing::fakeplatform
