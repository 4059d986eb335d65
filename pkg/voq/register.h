#pragma once
// The service as the daemon hosts it: with the VPN facade over the folder "openvpn" of the
// configuration folder. The daemon registers it with the worker under "voq" and the origin
// "VOQ App", and puts the service's two command functions (update_commands.h) in the worker's
// command table; the service itself meets the worker only as a RemoteWorker.
#include <memory>

#include "internal/task/context.h"
#include "types/types.h"

namespace voq::pkg::voq {

// The service with the VPN facade, as the daemon makes it (a CreateServiceFunc).
std::shared_ptr<types::Service> NewWithFacade(const internal::task::ContextPtr& ctx, types::RemoteWorker& worker);

}  // namespace voq::pkg::voq
