#pragma once
// The platform's fixed places, gathered in one record. Production keeps the values as written; unit
// tests replace the record in-process (ScopedDefaults) to point the library at their fakes and
// temporary folders.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace voq::corvane::pkg::orvanta {

struct Defaults {
  // The platform's REST API listeners.
  std::string core_address = "127.0.0.1:8082";
  std::string app_address = "127.0.0.1:59000";
  // The authentication service's socket.
  std::string auth_socket = "/run/ovx/services.sock";
  // The secrets service's socket.
  std::string sms_socket = "/run/ovx/sms.sock";
  // The audit service's socket ("audit.sock" in the platform's run folder).
  std::string audit_socket = "/run/ovx/audit.sock";
  std::string profile_path = "/var/orvanta/af/product/profile.yaml";
  std::string debug_marker = "/var/orvanta/tmp/.debug";
  // Folders made at process start, in this order.
  std::vector<std::string> folders = {
      "/var/orvanta",
      "/var/orvanta/apps",
      "/var/orvanta/data/networks",
      "/var/orvanta/data/systems",
      "/var/orvanta/data/firewall",
      "/var/orvanta/data/users",
      "/var/orvanta/tmp",
      "/var/orvanta/default",
      "/boot_device/p4/orvanta",
      "/run/ovx",
  };
  // The bound of a platform request made without a context of the caller's.
  std::chrono::milliseconds request_bound = std::chrono::seconds(60);
  // The bound of one call to a service on a Unix socket.
  std::chrono::milliseconds unix_http_bound = std::chrono::seconds(10);
};

// The record in force; callers keep the snapshot for the length of one operation.
[[nodiscard]] std::shared_ptr<const Defaults> CurrentDefaults();
void SetDefaults(Defaults defaults);

// Replaces the record for a scope (a test) and puts the previous one back afterwards.
class ScopedDefaults {
 public:
  explicit ScopedDefaults(Defaults defaults);
  ~ScopedDefaults();
  ScopedDefaults(const ScopedDefaults&) = delete;
  ScopedDefaults& operator=(const ScopedDefaults&) = delete;

 private:
  std::shared_ptr<const Defaults> previous_;
};

}  // namespace voq::corvane::pkg::orvanta
