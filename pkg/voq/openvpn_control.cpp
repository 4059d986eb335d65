#include "pkg/voq/openvpn_control.h"

#include <utility>

#include "internal/util/settings.h"

namespace voq::pkg::voq {

using internal::web::Call;

OpenVPNControl::OpenVPNControl(std::unique_ptr<openvpn::OpenVPN> vpn) : vpn_(std::move(vpn)) {}

VPNSetting OpenVPNControl::GetSetting() {
  // The poll's error only leaves the live state as it was; the switch and profile are the record's.
  const auto setting = vpn_->manager()->GetSetting();
  return VPNSetting{.Enable = setting.config.Enable, .Profile = setting.config.Profile};
}

Result<> OpenVPNControl::Enable() {
  return vpn_->Enable();
}

void OpenVPNControl::SwitchOff() {
  // Switching off stops the client and cannot fail.
  (void)vpn_->manager()->apply(false);
}

void OpenVPNControl::SetReady(bool ready) {
  vpn_->SetReady(ready);
}

void OpenVPNControl::Close() {
  vpn_->Close();
}

void OpenVPNControl::InitAPIs(internal::web::Router& router) {
  // PUT on the group's root is the service's own switch; the rest are the facade's.
  auto group = router.group(internal::util::GetCloudSetting().APIPrefix + "/openvpn");
  openvpn::OpenVPN* vpn = vpn_.get();
  group.GET("", [vpn](Call& call) { vpn->GetOvpnSetting(call); });
  group.POST("/profile", [vpn](Call& call) { vpn->ImportOvpnProfile(call); });
  group.GET("/profile", [vpn](Call& call) { vpn->ExportOvpnProfile(call); });
  group.DELETE("/profile", [vpn](Call& call) { vpn->DelOvpnProfile(call); });
  group.PUT("/status", [vpn](Call& call) { vpn->UpdateOvpnStatus(call); });
  group.GET("/log", [vpn](Call& call) { vpn->ExportOvpnLog(call); });
  group.GET("/voq", [vpn](Call& call) { vpn->GetVoqOvpn(call); });
  group.PATCH("/voq", [vpn](Call& call) { vpn->PatchVoqOvpn(call); });
}

std::shared_ptr<OpenVPNControl> NewOpenVPNControl(const std::string& base_folder, openvpn::Places places) {
  auto vpn = openvpn::OpenVPN::New(base_folder, std::move(places));
  if (!vpn) return nullptr;
  return std::make_shared<OpenVPNControl>(std::move(vpn));
}

}  // namespace voq::pkg::voq
