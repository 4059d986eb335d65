#pragma once
// The agent's own audit events: its connections coming up or going down, and the commands it
// receives. A post that fails is dropped: auditing never fails the work it records.
#include <optional>
#include <string_view>

#include "internal/errors/error.h"

namespace voq::internal::qzlog {

// "connected" posts CI06, "connectFailure" CI08, any other state CI07, in the name of the source,
// with the detail {"serverName": server name}.
void PostAppClientConnectionConnect(std::string_view source, std::string_view serverName, std::string_view state);

// CM01 in the name of "Zelkor VOQ Client" with the detail commandName, commandPayload,
// commandResponse and, only when there is an error, errorMessage. Values under keys that name a
// password, secret, token or private key, and URL query strings, are masked in the payload and the
// response.
void PostCommandReceive(std::string_view commandName, std::string_view payload, std::string_view response,
                        const std::optional<Error>& error);

}  // namespace voq::internal::qzlog
