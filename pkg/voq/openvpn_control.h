#pragma once
// The service's VPN seam over the real VPN facade: the settings copy, switching on and off and the
// ready flag, the settings file, plus the facade's own route handlers and its end with the service.
#include <memory>
#include <string>
#include <string_view>

#include "pkg/voq/openvpn/openvpn.h"
#include "pkg/voq/openvpn/places.h"
#include "pkg/voq/vpn_control.h"

namespace voq::pkg::voq {

class OpenVPNControl final : public VPNControl {
 public:
  explicit OpenVPNControl(std::unique_ptr<openvpn::OpenVPN> vpn);

  VPNSetting GetSetting() override;
  Result<> Enable() override;
  void SwitchOff() override;
  void LeaveOff() override;
  void EndStreams(const internal::task::ContextPtr& until) override;
  void SetReady(bool ready) override;
  void Close() override;
  Result<> SaveConfig() override;
  internal::web::Handler RouteHandler(std::string_view name) override;

  [[nodiscard]] openvpn::OpenVPN& facade() { return *vpn_; }

 private:
  const std::unique_ptr<openvpn::OpenVPN> vpn_;
};

// The facade over the VPN folder under base_folder; none when its manager cannot be built (the
// reason is printed), and the service then treats the VPN as disabled.
[[nodiscard]] std::shared_ptr<OpenVPNControl> NewOpenVPNControl(const std::string& base_folder,
                                                                openvpn::Places places = {});

}  // namespace voq::pkg::voq
