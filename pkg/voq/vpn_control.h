#pragma once
// What the service needs of the remote-access VPN: its settings record's switch and profile, and
// switching the client on and off, its routes and its end. The VPN's own facade implements it
// (OpenVPNControl); a service without one treats the VPN as disabled.
#include <string>

#include "internal/errors/error.h"
#include "internal/web/web.h"

namespace voq::pkg::voq {

// The profile that the cloud service manages; it may run beside the cloud connection.
inline constexpr const char* kVoqVPNProfile = "voq.ovpn";

struct VPNSetting {
  bool Enable = false;
  std::string Profile{};
};

class VPNControl {
 public:
  virtual ~VPNControl() = default;
  // A copy of the VPN's settings record.
  virtual VPNSetting GetSetting() = 0;
  // Switches the client on with the record's profile.
  virtual Result<> Enable() = 0;
  // Switches the client off and records it disabled.
  virtual void SwitchOff() = 0;
  // The VPN's ready flag: true while the cloud connection is off.
  virtual void SetReady(bool ready) = 0;
  // Ends the client when the worker stops the service.
  virtual void Close() {}
  // Binds the VPN's own routes of the group "/openvpn" on the worker's HTTP API.
  virtual void InitAPIs(internal::web::Router&) {}
};

}  // namespace voq::pkg::voq
