#pragma once
// The tag hub's fixed places, gathered in one record. Production keeps the values as written; unit
// tests replace the record in-process (ScopedHubDefaults) to point the hub at temporary folders and
// at a fake platform.
#include <memory>
#include <string>

namespace voq::corvane::pellix::helper {

struct HubDefaults {
  // The Unix socket on which the daemon serves the hub's routes; empty: the routes are not served.
  std::string socket_path;
  // Provider registrations of an earlier run, removed when the hub starts.
  std::string providers_run_folder = "/run/providers";
  // The list of known system tag definitions.
  std::string system_tags_file = "/var/orvanta/tmp/tag/system/tags.json";
  // The virtual tag definitions.
  std::string virtual_tags_file = "/var/orvanta/data/tag/virtual/tags.json";
  // Protocol registrations written by the platform, read once at start.
  std::string protocols_folder = "/var/orvanta/services/protocols";
  // The platform's application API on the loopback address, without the scheme: registrations
  // made at run time and the tag fallbacks are reached below it.
  std::string platform_api = "127.0.0.1:59000/api/v1";
  // The monitor module's watch list with the hub's mode (volatile), and the web monitor list.
  std::string monitor_config_file = "/var/orvanta/tmp/tag/monitor/configuration.json";
  std::string web_monitor_file = "/var/orvanta/data/tag/monitor/web-monit.json";
};

// The record in force; callers keep the snapshot for the length of one operation.
[[nodiscard]] std::shared_ptr<const HubDefaults> CurrentHubDefaults();
void SetHubDefaults(HubDefaults defaults);

// Replaces the record for a scope (a test) and puts the previous one back afterwards.
class ScopedHubDefaults {
 public:
  explicit ScopedHubDefaults(HubDefaults defaults);
  ~ScopedHubDefaults();
  ScopedHubDefaults(const ScopedHubDefaults&) = delete;
  ScopedHubDefaults& operator=(const ScopedHubDefaults&) = delete;

 private:
  std::shared_ptr<const HubDefaults> previous_;
};

}  // namespace voq::corvane::pellix::helper
