/*
 * Forwards the service's VPN calls to the owned facade, reaching through it to the manager for
 * reading the settings, switching off and staying off. RouteHandler turns a route name into a
 * callable bound to the facade. Nothing is cached here, so a settings read asks the manager
 * afresh.
 */
#include "pkg/voq/openvpn_control.h"

#include <utility>

namespace voq::pkg::voq {

using internal::web::Call;

OpenVPNControl::OpenVPNControl(std::unique_ptr<openvpn::OpenVPN> vpn) : vpn_(std::move(vpn)) {}

VPNSetting OpenVPNControl::GetSetting() {
  // The poll's error only leaves the live state as it was; the switch and profile are the record's.
  const auto setting = vpn_->manager()->GetSetting();
  return VPNSetting{.Enable = setting.config.Enable, .Profile = setting.config.Profile, .Ready = setting.config.Ready};
}

Result<> OpenVPNControl::Enable() {
  return vpn_->Enable();
}

void OpenVPNControl::SwitchOff() {
  // Switching off stops the client and cannot fail.
  (void)vpn_->manager()->apply(false);
}

void OpenVPNControl::LeaveOff() {
  vpn_->manager()->LeaveOff();
}

void OpenVPNControl::EndStreams(const internal::task::ContextPtr& until) {
  vpn_->EndStreams(until);
}

void OpenVPNControl::SetReady(bool ready) {
  vpn_->SetReady(ready);
}

void OpenVPNControl::Close() {
  vpn_->Close();
}

Result<> OpenVPNControl::SaveConfig() {
  return vpn_->SaveConfig();
}

internal::web::Handler OpenVPNControl::RouteHandler(std::string_view name) {
  using Method = void (openvpn::OpenVPN::*)(Call&);
  static constexpr std::pair<std::string_view, Method> kHandlers[] = {
      {"GetOvpnSetting", &openvpn::OpenVPN::GetOvpnSetting},
      {"ImportOvpnProfile", &openvpn::OpenVPN::ImportOvpnProfile},
      {"ExportOvpnProfile", &openvpn::OpenVPN::ExportOvpnProfile},
      {"DelOvpnProfile", &openvpn::OpenVPN::DelOvpnProfile},
      {"UpdateOvpnStatus", &openvpn::OpenVPN::UpdateOvpnStatus},
      {"ExportOvpnLog", &openvpn::OpenVPN::ExportOvpnLog},
      {"GetVoqOvpn", &openvpn::OpenVPN::GetVoqOvpn},
      {"PatchVoqOvpn", &openvpn::OpenVPN::PatchVoqOvpn},
  };
  // The returned handlers hold this bare pointer and no share in ownership: they must not be
  // called once this object, which owns the facade, is destroyed.
  openvpn::OpenVPN* vpn = vpn_.get();
  for (const auto& [known, method] : kHandlers) {
    if (known == name) return [vpn, method](Call& call) { (vpn->*method)(call); };
  }
  // The comparison is exact, so an unlisted name or one in another case, such as "getovpnsetting",
  // gets an empty handler.
  return {};
}

std::shared_ptr<OpenVPNControl> NewOpenVPNControl(const std::string& base_folder, openvpn::Places places) {
  auto vpn = openvpn::OpenVPN::New(base_folder, std::move(places));
  // A null facade must not be wrapped, because the forwarding methods dereference vpn_ without a
  // check.
  if (!vpn) return nullptr;
  return std::make_shared<OpenVPNControl>(std::move(vpn));
}

}  // namespace voq::pkg::voq
