#pragma once
// Who made an HTTP request to a platform service, as the platform's gateway tells it in headers.
//
// Once this namespace (voq::corvane::internal) is declared, code inside namespace voq::corvane that
// names the agent's packages as internal::... finds this namespace instead and fails to compile.
// Such code must write ::voq::internal::...; the library's base headers that still use the short
// form are included here first, so that they are always read before the namespace exists.
#include <string>

#include "corvane/pkg/orvanta/logger.h"
#include "corvane/pkg/orvanta/request.h"
#include "internal/web/web.h"

namespace voq::corvane::internal::server {

// "X-Auth-Servicename" when not empty, else "X-Auth-Username" when not empty, else the account
// store's name of the user whose decimal id is in "X-Auth-Uid", else "System". A store that cannot
// be read counts as no such user.
[[nodiscard]] std::string GetUserName(const ::voq::internal::web::Request& request);
[[nodiscard]] std::string GetUserName(const ::voq::internal::web::Call& call);

// The header "X-Real-IP", or empty.
[[nodiscard]] std::string GetUserOrigin(const ::voq::internal::web::Request& request);
[[nodiscard]] std::string GetUserOrigin(const ::voq::internal::web::Call& call);

}  // namespace voq::corvane::internal::server
