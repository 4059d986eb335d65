// The service's routes: the software-update relay's GET and PUT "/voq/update" under the API
// prefix, which the commands "checkUpdate" and "triggerUpdate" reach, and the commands
// "voq-export" and "voq-import" under the worker's prefix, which the worker forwards to; and the
// VPN's own routes in the group "/openvpn".
#include "internal/server/server.h"
#include "internal/util/settings.h"
#include "pkg/voq/service.h"

namespace voq::pkg::voq {

Result<> Voq::InitAPIs(internal::web::Router& router) {
  route_ = &router;
  system::InitUpdateAPIs(router, update_);
  system::InitCommandAPIs(router, transfer_);
  if (ovpn_) ovpn_->InitAPIs(router);
  return {};
}

}  // namespace voq::pkg::voq
