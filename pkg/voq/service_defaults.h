#pragma once
// The service's fixed places and pauses. Production keeps the values as written; tests replace
// the record in-process to point the update-state file into their folder and to shorten the waits.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/voq/openvpn/places.h"

namespace voq::pkg::voq {

struct ServiceDefaults {
  // The id and message of the last software-update event sent to the cloud.
  std::string UpdateStateFile = "/var/orvanta/tmp/.voqclient_ota_state.json";
  // The length of one second of the record's retryDelaySec.
  std::chrono::milliseconds RetryUnit{1000};
  // The pause between passes when the record's retryDelaySec is zero or less.
  std::int64_t DefaultRetryDelaySec = 10;
  // How long a deleted device waits before it stops, so that the pass that found out has let go.
  std::chrono::milliseconds DeleteDelay{1000};
  // How long a retired device waits before it stops.
  std::chrono::milliseconds RetireDelay{3000};
  // How long the busy flag stays after it was cleared.
  std::chrono::milliseconds BusyClearDelay{3000};
  // How long a status record waits for the status stream to take it.
  std::chrono::milliseconds EventWait{1000};
  // The VPN's programs and system places, for the facade that the daemon gives the service.
  openvpn::Places VPNPlaces{};
};

[[nodiscard]] std::shared_ptr<const ServiceDefaults> CurrentServiceDefaults();

// Replaces the record for a scope (a test) and puts the previous one back afterwards.
class ScopedServiceDefaults {
 public:
  explicit ScopedServiceDefaults(ServiceDefaults defaults);
  ~ScopedServiceDefaults();
  ScopedServiceDefaults(const ScopedServiceDefaults&) = delete;
  ScopedServiceDefaults& operator=(const ScopedServiceDefaults&) = delete;

 private:
  std::shared_ptr<const ServiceDefaults> previous_;
};

}  // namespace voq::pkg::voq
