#pragma once
// The platform beside the agent, faked: the authentication, secrets and audit services on their
// Unix sockets, and the core and application REST APIs on TCP. Tests use it in-process; the `fakeplatform` program runs
// it on the real places for end-to-end runs.
//
//   auto platform = FakePlatform::Start({.socket_dir = temp, .core_port = 0, .app_port = 0});
//   (*platform)->auth().set_token("core", "t0k");
//   (*platform)->app().script("GET", "/api/v1/system/update", Answer::Json(200, R"({"count":0})"));
//   ... point the client's defaults at core_address(), app_address(), auth_socket(),
//       secrets_socket(), audit_socket() ...
//   auto seen = (*platform)->app().routes().requests("GET", "/api/v1/system/update");
#include <memory>
#include <string>

#include "internal/errors/error.h"
#include "testing/fakeplatform/audit_events.h"
#include "testing/fakeplatform/audit_service.h"
#include "testing/fakeplatform/auth_service.h"
#include "testing/fakeplatform/configuration_routes.h"
#include "testing/fakeplatform/core_db_events.h"
#include "testing/fakeplatform/properties.h"
#include "testing/fakeplatform/secrets_service.h"
#include "testing/fakeplatform/service.h"
#include "testing/fakeplatform/system_routes.h"
#include "testing/fakeplatform/tag_hub_routes.h"
#include "testing/fakeplatform/tag_monitor.h"
#include "testing/fakeplatform/update_routes.h"
#include "testing/fakeplatform/vpn_routes.h"

namespace voq::testing::fakeplatform {

struct FakePlatformOptions {
  // Folder of the services' Unix sockets ("services.sock", "sms.sock" and "audit.sock" inside it).
  std::string socket_dir = "/run/ovx";
  std::string core_host = "127.0.0.1";
  int core_port = 8082;  // 0: any free port
  std::string app_host = "127.0.0.1";
  int app_port = 59000;  // 0: any free port
  // The agent's HTTP socket, where "openvpn/status" is passed on to.
  std::string agent_socket = kAgentSocket;
};

class FakePlatform {
 public:
  [[nodiscard]] static Result<std::unique_ptr<FakePlatform>> Start(const FakePlatformOptions& options);
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  AuthService& auth() { return auth_; }
  SecretsService& secrets() { return secrets_; }
  AuditService& audit() { return audit_; }
  ScriptedService& core() { return core_; }
  ScriptedService& app() { return app_; }
  // The core database's change-event stream on the core API.
  CoreDbEvents& core_db() { return core_db_; }
  // Twin property endpoints on the application API.
  PropertyEndpoints& properties() { return properties_; }
  // The audit event stream on the application API.
  AuditEvents& audit_events() { return audit_events_; }
  // The tag hub's monitor calls on the application API.
  TagMonitor& tag_monitor() { return tag_monitor_; }
  // The tag hub's catalogue and publish calls on the application API.
  TagHubRoutes& tag_hub() { return tag_hub_; }
  // The VPN's routes on the application API.
  VpnEndpoints& vpn() { return vpn_; }
  // The system update and reboot routes on the application API.
  SystemRoutes& system() { return system_; }
  // The software-update API and the system configuration on the application API.
  UpdateEndpoints& update() { return update_; }
  ConfigurationEndpoints& configuration() { return configuration_; }

  [[nodiscard]] std::string auth_socket() const { return auth_.socket_path(); }
  [[nodiscard]] std::string secrets_socket() const { return secrets_.socket_path(); }
  [[nodiscard]] std::string audit_socket() const { return audit_.socket_path(); }
  [[nodiscard]] std::string core_address() const { return core_.address(); }
  [[nodiscard]] std::string app_address() const { return app_.address(); }

  // Lets every hanging answer of every service go.
  void release_all();
  // Stops every service (also done by the destructor).
  void stop();

 private:
  FakePlatform() = default;

  AuthService auth_;
  SecretsService secrets_;
  AuditService audit_;
  ScriptedService core_{"core"};
  ScriptedService app_{"app"};
  CoreDbEvents core_db_{core_};
  PropertyEndpoints properties_{app_};
  AuditEvents audit_events_{app_};
  TagMonitor tag_monitor_{app_};
  TagHubRoutes tag_hub_{app_};
  VpnEndpoints vpn_{app_};
  SystemRoutes system_{app_};
  UpdateEndpoints update_{app_};
  ConfigurationEndpoints configuration_{app_};
};

}  // namespace voq::testing::fakeplatform
