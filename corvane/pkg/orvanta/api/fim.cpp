/*
 * Hands the rebase call to Request and returns its Reply unchanged, status and error included.
 */
#include "corvane/pkg/orvanta/api/fim.h"

namespace voq::corvane::pkg::orvanta::api {

Reply FimRebase(const ::voq::internal::task::ContextPtr& context, OriginType origin, std::string_view token) {
  return Request(context, origin, token, "PUT", "system/fim?action=rebase", "");
}

}  // namespace voq::corvane::pkg::orvanta::api
