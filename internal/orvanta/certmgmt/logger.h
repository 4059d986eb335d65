#pragma once
// The logger of the certificate handling: the agent's logger with the origin "certificate mgmt".
#include "internal/util/log.h"

namespace voq::internal::orvanta::certmgmt {

// Made on first use; copies are cheap.
util::Entry Logger();

// Replaces the logger (tests read the lines back). Call before any task logs.
void SetLoggerForTesting(util::Entry entry);

}  // namespace voq::internal::orvanta::certmgmt
