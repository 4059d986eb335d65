#include "pkg/voq/register.h"

#include "internal/util/settings.h"
#include "pkg/voq/openvpn_control.h"
#include "pkg/voq/service.h"
#include "pkg/voq/service_defaults.h"

namespace voq::pkg::voq {

std::shared_ptr<types::Service> NewWithFacade(const internal::task::ContextPtr& ctx, types::RemoteWorker& worker) {
  // Without a facade (its folders could not be made) the service runs with the VPN disabled.
  auto vpn = NewOpenVPNControl(internal::util::GetCloudSetting().ConfigFolderPath + "/openvpn",
                               CurrentServiceDefaults()->VPNPlaces);
  return NewWithVPN(ctx, worker, std::move(vpn));
}

}  // namespace voq::pkg::voq
