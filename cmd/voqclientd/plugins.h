#pragma once
#include "pkg/remote/worker.h"

namespace voq::cmd {

// Registers the plugins, in their order, and the service with the worker, and connects the
// worker's hooks to what the process offers beside it (the audit of received commands).
void RegisterUnits(pkg::remote::Worker& worker);

}  // namespace voq::cmd
