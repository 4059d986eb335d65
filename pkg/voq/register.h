#pragma once
// How the daemon hosts the service: "voq" with the origin "VOQ App", and the service's two command
// functions in the worker's command table.
#include "pkg/remote/worker.h"

namespace voq::pkg::voq {

void RegisterService(pkg::remote::Worker& worker);

}  // namespace voq::pkg::voq
