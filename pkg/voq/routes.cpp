// The service's routes in the group "/voq" under the API prefix. For now only the software-update
// routes that the commands "checkUpdate" and "triggerUpdate" reach: they accept the request and
// log it; the update relay takes them over.
#include "internal/server/server.h"
#include "internal/util/settings.h"
#include "pkg/voq/service.h"

namespace voq::pkg::voq {

using internal::web::Call;

Result<> Voq::InitAPIs(internal::web::Router& router) {
  route_ = &router;
  auto group = router.group(path_);
  group.GET("/update", [this](Call& call) {
    if (call.query("check").value_or("") == "true") log_.Info("os update check requested");
    internal::server::ReplyData(call, 202, "accepted");
  });
  group.PUT("/update", [this](Call& call) {
    log_.Info("os update requested: " + call.request().body);
    internal::server::ReplyData(call, 202, "accepted");
  });
  return {};
}

}  // namespace voq::pkg::voq
