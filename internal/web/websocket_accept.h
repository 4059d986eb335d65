#pragma once
// Hand-over of an upgraded connection from the HTTP server to the WebSocket implementation;
// private to this package.
#include <memory>

#include "internal/task/context.h"
#include "internal/web/web.h"

namespace voq::internal::web::detail {

// Takes ownership of the connected socket `fd` (of address family `family`) whose upgrade request
// has been read, answers the handshake and gives the open WebSocket; nullptr (and `fd` closed)
// when the handshake fails. The socket is closed when `context` ends.
std::unique_ptr<WebSocket> AcceptWebSocket(int fd, int family, const Request& request, const task::ContextPtr& context);

}  // namespace voq::internal::web::detail
