#pragma once
// Sending one device-to-cloud message straight through a cloud connection, past the worker, the
// message groups and the store: the AWS connection's core does it; other connections may offer it
// through DirectMessageSender.
#include "connections/cloud/connection.h"
#include "internal/errors/error.h"
#include "pkg/ipc/msg.h"

namespace voq::pkg::voq {

class DirectMessageSender {
 public:
  virtual ~DirectMessageSender() = default;
  virtual Result<> SendD2CMessage(const pkg::ipc::MessageData& message) = 0;
};

// Sends through the connection's core; fails when the connection offers no direct send.
Result<> SendDirect(connections::cloud::Connection& connection, const pkg::ipc::MessageData& message);

}  // namespace voq::pkg::voq
