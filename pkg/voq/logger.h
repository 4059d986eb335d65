#pragma once
// The logger of the device-management service: the agent's logger with the origin "voq".
#include "internal/util/log.h"

namespace voq::pkg::voq {

// Made on first use; copies are cheap.
internal::util::Entry Logger();

// Replaces the logger (tests read the lines back). Call before any task logs.
void SetLoggerForTesting(internal::util::Entry entry);

}  // namespace voq::pkg::voq
