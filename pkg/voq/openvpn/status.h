#pragma once
// The VPN's live state from outside the process: the running openvpn's management socket, the
// network device of the tunnel, and the platform's device database that receives the saved record.
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "pkg/voq/openvpn/places.h"

namespace voq::pkg::voq::openvpn {

class OvpnStatus {
 public:
  OvpnStatus(std::string token, Places places) : token_(std::move(token)), places_(std::move(places)) {}

  // Asks the management socket for the state and returns the first answer line that holds at least
  // seven commas (empty when none does). A failed connection's text begins
  // "dial unix <socket>: connect: ".
  [[nodiscard]] Result<std::string> Report() const;

  // POSTs the text to the platform's device database with the API token.
  [[nodiscard]] Result<> UpdateDeviceDB(std::string_view text) const;

  // The netmask of the device's first IP address, written like an address ("255.255.255.0").
  [[nodiscard]] Result<std::string> getDevNetmask(std::string_view device) const;

 private:
  std::string token_;
  Places places_;
};

// The tunnel device that a profile asks for: the device of its last dev line outside blocks, as
// ProfileDevice reads it ("tun" and "tap" become "tun0" and "tap0"); "no dev found in profile"
// without one.
[[nodiscard]] Result<std::string> getVpnIface(const std::string& profile_path);

// The same device, taken only when it is a tunnel that openvpn can open: tun or tap (as tun0 and
// tap0), tunN or tapN, or another name that no device has (with a dev-type unless it begins with
// tun or tap). The refusal names the device. The firewall is told only such a device.
[[nodiscard]] Result<std::string> getVpnTunnel(const std::string& profile_path);

}  // namespace voq::pkg::voq::openvpn
