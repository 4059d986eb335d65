#pragma once
// The providers log through the platform library's logger with an origin of their own; a caller
// may hand in an entry of its own (the providers facade hands "pellix/providers" to all three).
#include <optional>
#include <string_view>

#include "corvane/pkg/orvanta/logger.h"

namespace voq::corvane::pellix::providers {

using Logger = pkg::orvanta::Entry;

// The given entry, or an info-level entry on standard error with the field origin.
[[nodiscard]] Logger LoggerOr(const std::optional<Logger>& given, std::string_view origin);

}  // namespace voq::corvane::pellix::providers
