#pragma once
// The request that makes the platform take a new file-integrity (FIM) baseline.
#include <string_view>

#include "corvane/pkg/orvanta/request.h"
#include "internal/task/context.h"

namespace voq::corvane::pkg::orvanta::api {

// PUT "system/fim?action=rebase" on the origin's API with the token, no body.
[[nodiscard]] Reply FimRebase(const ::voq::internal::task::ContextPtr& context, OriginType origin,
                              std::string_view token);

}  // namespace voq::corvane::pkg::orvanta::api
