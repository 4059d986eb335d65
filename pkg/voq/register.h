#pragma once
// How the daemon hosts the service: "voq" with the origin "VOQ App" and the VPN facade over the
// folder "openvpn" of the configuration folder, and the service's two command functions in the
// worker's command table.
#include <memory>

#include "internal/task/context.h"
#include "pkg/remote/worker.h"
#include "types/types.h"

namespace voq::pkg::voq {

// The service with the VPN facade, as the daemon makes it.
std::shared_ptr<types::Service> NewWithFacade(const internal::task::ContextPtr& ctx, types::RemoteWorker& worker);

void RegisterService(pkg::remote::Worker& worker);

}  // namespace voq::pkg::voq
