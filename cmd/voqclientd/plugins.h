#pragma once
#include "pkg/remote/worker.h"

namespace voq::cmd {

// Registers the plugins, in their order, and the service with the worker.
void RegisterUnits(pkg::remote::Worker& worker);

}  // namespace voq::cmd
