#pragma once
// What the service needs of the remote-access VPN: its settings record's switch and profile, and
// switching the client on and off, its routes and its end. The VPN's own facade implements it
// (OpenVPNControl); a service without one treats the VPN as disabled.
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/web/web.h"

namespace voq::pkg::voq {

// The profile that the cloud service manages; it may run beside the cloud connection.
inline constexpr const char* kVoqVPNProfile = "voq.ovpn";

struct VPNSetting {
  bool Enable = false;
  std::string Profile{};
  // The record's ready flag: the user's client may be switched on.
  bool Ready = false;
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
  // After Enable failed: the client stays off and the record's status says that it failed.
  virtual void LeaveOff() = 0;
  // The VPN's ready flag: true while the cloud connection is off.
  virtual void SetReady(bool ready) = 0;
  // Ends the open event streams of the VPN's routes, now and from now on, and waits until they have
  // left their handlers or `until` ends (none: a few seconds): the worker's stop does not wait for
  // their clients.
  virtual void EndStreams(const internal::task::ContextPtr& /*until*/) {}
  // Ends the client when the worker stops the service.
  virtual void Close() {}
  // Writes the VPN's settings file.
  virtual Result<> SaveConfig() = 0;
  // The facade's own handler of a route of the group "/openvpn", by its name ("GetOvpnSetting",
  // "ImportOvpnProfile", "ExportOvpnProfile", "DelOvpnProfile", "UpdateOvpnStatus",
  // "ExportOvpnLog", "GetVoqOvpn", "PatchVoqOvpn"); none for a name it does not serve.
  virtual internal::web::Handler RouteHandler(std::string_view name) = 0;
};

}  // namespace voq::pkg::voq
