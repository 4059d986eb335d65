#include "testing/fakeplatform/vpn_routes.h"

#include <nlohmann/json.hpp>

#include "internal/httpclient/client.h"

namespace voq::testing::fakeplatform {
namespace {

constexpr const char* kSnatInterfaces = "/api/v1/device/firewall/user/snat/interfaces";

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
    snat_[entry["name"].get<std::string>()] = entry.value("wanifaces", nlohmann::json::array()).dump();
    return Answer::Json(200, nlohmann::json{{"data", entry}}.dump());
  });
  routes.respond("DELETE", std::string(kSnatInterfaces) + "/openvpnClient", [this](const LoggedRequest&) {
    std::lock_guard lock(mutex_);
    if (snat_.erase("openvpnClient") == 0) return Message(404, "interface not found");
    return Answer::Json(200, R"({"data":"ok"})");
  });
  routes.respond("PUT", "/api/v1/openvpn/status",
                 [this](const LoggedRequest& request) { return PassStatusOn(request); });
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

Answer VpnEndpoints::PassStatusOn(const LoggedRequest& request) {
  internal::httpclient::Request forward;
  forward.method = "PUT";
  forward.url = "http://unix/api/v1/openvpn/status";
  {
    std::lock_guard lock(mutex_);
    forward.unix_socket = agent_socket_;
  }
  forward.headers = {{"Content-Type", "application/json"}};
  forward.body = request.body;
  forward.keep_alive = false;
  forward.timeout = std::chrono::seconds(10);
  auto answer = internal::httpclient::Do(forward);
  if (!answer) return Message(502, answer.error().message());
  Answer reply{.status = answer->status, .body = answer->body};
  reply.content_type = answer->Header("Content-Type");
  return reply;
}

}  // namespace voq::testing::fakeplatform
