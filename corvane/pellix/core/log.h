#pragma once
// The tag hub engine's log entry: the platform client library's logger with the origin "pellix".
#include "corvane/pkg/orvanta/logger.h"

namespace voq::corvane::pellix::core {

[[nodiscard]] const pkg::orvanta::Entry& Log();

}  // namespace voq::corvane::pellix::core
