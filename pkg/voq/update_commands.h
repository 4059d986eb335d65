#pragma once
// The cloud commands "checkUpdate" and "triggerUpdate": the worker's command table calls these,
// and they ask the service's own update routes over the worker's HTTP socket. Each runs under the
// command call's context.
#include <string>

#include "types/commands.h"

namespace voq::pkg::voq {

// GET "/voq/update?check=true": 200 "accepted", or 400 with the error's text. The payload has no
// effect.
[[nodiscard]] types::CommandResult CheckOSUpdate(const types::CommandContext& ctx, const std::string& connectionID,
                                                 const std::string& name, const std::string& payload);

// PUT "/voq/update" with the list of the "name" members of the payload's "requestBody" (as texts,
// empty when absent; an empty list without "requestBody"). Results as CheckOSUpdate.
[[nodiscard]] types::CommandResult ExecOSUpdate(const types::CommandContext& ctx, const std::string& connectionID,
                                                const std::string& name, const std::string& payload);

}  // namespace voq::pkg::voq
