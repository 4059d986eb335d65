#pragma once
// The application API's routes that the agent's VPN uses: the device database (POST "devicedb"),
// the firewall's source-NAT interface entries, and "openvpn/status", which the platform passes on
// to the agent's own HTTP socket as PUT /api/v1/openvpn/status (the road by which the VPN's hook
// scripts report). They are responders: a test replaces any of them with script().
//
// The platform passes every other request of the groups "/api/v1/voq" and "/api/v1/openvpn" on to
// the agent's socket as well (the twin's "voq" properties read the agent's own routes that way):
// what no script answers there is answered by the agent, or 502 with the reason when it cannot be.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/fakeplatform/service.h"

namespace voq::testing::fakeplatform {

inline constexpr const char* kAgentSocket = "/run/ovx/voqclient/connMgmt.sock";

class VpnEndpoints {
 public:
  explicit VpnEndpoints(ScriptedService& app);
  VpnEndpoints(const VpnEndpoints&) = delete;
  VpnEndpoints& operator=(const VpnEndpoints&) = delete;

  // Where "openvpn/status" and the groups "/voq" and "/openvpn" are passed on to (the agent's HTTP
  // socket).
  void set_agent_socket(std::string path);
  // The source-NAT interface entries by name, each as its "wanifaces" JSON text.
  [[nodiscard]] std::map<std::string, std::string> snat_interfaces() const;
  // The bodies posted to the device database, in order.
  [[nodiscard]] std::vector<std::string> device_db_posts() const;

 private:
  // The request as it came (method, path and query, body, content type), answered by the agent.
  Answer PassOn(const LoggedRequest& request);

  mutable std::mutex mutex_;
  std::string agent_socket_ = kAgentSocket;
  std::map<std::string, std::string> snat_;
  std::vector<std::string> device_db_;
};

}  // namespace voq::testing::fakeplatform
