// The service's routes: the group "/voq" under the API prefix (the service's own handlers, the
// software-update relay's "/voq/update", the plugin relays and the dashboard groups), the commands
// "voq-export" and "voq-import" under the worker's prefix, which the worker forwards to, and the
// group "/openvpn", whose handlers are the VPN facade's except the switch of the user's client.
#include <cstddef>
#include <memory>
#include <mutex>

#include "internal/server/server.h"
#include "internal/util/settings.h"
#include "internal/web/web.h"
#include "pkg/voq/openvpn/profile_check.h"
#include "pkg/voq/service.h"

namespace voq::pkg::voq {

using internal::web::Call;
using internal::web::Handler;

namespace {

// What the group "/openvpn" answers without a VPN facade, as the facade does without its manager.
void NoVPN(Call& call) {
  call.json(400, nlohmann::json{{"message", "OpenVpn instance not found"}});
}

// Each upload route takes one upload at a time: a handler holds its file two or three times over
// while it decodes, checks and stores it, and callers at once would multiply that. The bodies that
// wait are bounded by the route.
Handler OneUploadAtATime() {
  auto turn = std::make_shared<std::mutex>();
  return [turn](Call& call) {
    const std::lock_guard hold(*turn);
    call.next();
  };
}

}  // namespace

// An enrolment certificate with its chain and its key take a few kilobytes; the bound leaves room
// for long chains, in a form or as JSON texts (whose line ends are escaped).
constexpr std::size_t kCertificateUploadBody = std::size_t{512} << 10;
// A user's profile in its form, no more than the profile check takes.
constexpr std::size_t kProfileUploadBody = openvpn::kMaxProfileSize + internal::web::kFormOverhead;
// The cloud's profile as standard Base64 in JSON: four characters for every three bytes, room for
// line breaks that an encoder may put every 76 characters (escaped as \r\n in JSON), and the
// envelope.
constexpr std::size_t kBase64ProfileSize = 4 * ((openvpn::kMaxProfileSize + 2) / 3);
constexpr std::size_t kServiceProfileBody = kBase64ProfileSize + kBase64ProfileSize / 16 + internal::web::kFormOverhead;

Result<> Voq::InitAPIs(internal::web::Router& router) {
  route_ = &router;
  const auto& setting = internal::util::GetCloudSetting();
  auto bind = [this](void (Voq::*handler)(Call&)) -> Handler {
    return [this, handler](Call& call) { (this->*handler)(call); };
  };
  auto vpnHandler = [this](std::string_view name) -> Handler {
    Handler handler = ovpn_ ? ovpn_->RouteHandler(name) : Handler{};
    return handler ? handler : Handler(NoVPN);
  };

  // Bodies: small settings and switches, except the certificate upload, the message groups and
  // the dashboard. A relayed request meets the plugin route's own bound too.
  using internal::web::kDocumentBody;
  using internal::web::kSmallBody;
  auto voq = router.group(setting.APIPrefix + "/" + kServiceName);
  voq.set_body_limit(kSmallBody);
  voq.GET("", bind(&Voq::getConfiguration));
  voq.PUT("", bind(&Voq::triggerAction));
  voq.with_body_limit(kCertificateUploadBody).POST("", OneUploadAtATime(), bind(&Voq::postConfiguration));
  voq.PATCH("", bind(&Voq::patchConfiguration));
  voq.GET("/_/device", bind(&Voq::getDeviceID));
  voq.GET("/monitor", bind(&Voq::getMonitor));
  voq.PUT("/registration", bind(&Voq::putRegistration));
  voq.PUT("/enrollment", bind(&Voq::putEnrollment));
  voq.GET("/edition", bind(&Voq::getEdition));
  voq.GET("/general", bind(&Voq::getGeneral));
  voq.PUT("/control", bind(&Voq::controlThing));
  voq.PUT("/login", bind(&Voq::login));
  system::InitUpdateAPIs(router, update_);
  auto groups = voq.with_body_limit(kDocumentBody);
  for (const char* method : {"GET", "PUT", "POST"}) groups.handle(method, "/messages", {bind(&Voq::messagesPolicy)});
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    groups.handle(method, "/messages/:id", {bind(&Voq::messagesPolicy)});
  }
  voq.GET("/dashboard", bind(&Voq::getDashboard));
  groups.PUT("/dashboard", bind(&Voq::putDashboard));
  voq.GET("/apps", bind(&Voq::appsInfo));
  voq.GET("/store-and-forward", bind(&Voq::storeHandler));
  voq.PUT("/store-and-forward", bind(&Voq::storeHandler));
  system::InitCommandAPIs(router, transfer_);

  auto vpn = router.group(setting.APIPrefix + "/openvpn");
  vpn.set_body_limit(kSmallBody);
  vpn.GET("", vpnHandler("GetOvpnSetting"));
  vpn.PUT("", bind(&Voq::crtlOvpnSetting));
  vpn.with_body_limit(kProfileUploadBody).POST("/profile", OneUploadAtATime(), vpnHandler("ImportOvpnProfile"));
  vpn.GET("/profile", vpnHandler("ExportOvpnProfile"));
  vpn.DELETE("/profile", vpnHandler("DelOvpnProfile"));
  vpn.PUT("/status", vpnHandler("UpdateOvpnStatus"));
  vpn.GET("/log", vpnHandler("ExportOvpnLog"));
  vpn.GET("/voq", vpnHandler("GetVoqOvpn"));
  vpn.with_body_limit(kServiceProfileBody).PATCH("/voq", OneUploadAtATime(), vpnHandler("PatchVoqOvpn"));
  return {};
}

}  // namespace voq::pkg::voq
