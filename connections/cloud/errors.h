#pragma once
// The texts of the connection status codes, as the device-management service shows them.
#include <cstdint>
#include <optional>

#include "internal/errors/error.h"

namespace voq::connections::cloud {

// None for 0; the table's text for 1 to 19; "unknown error code" for anything else.
std::optional<Error> GetError(std::int64_t code);

}  // namespace voq::connections::cloud
