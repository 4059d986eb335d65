/*
 * Picks the sending path by the connection's dynamic type and hands over the message unchanged.
 */
#include "pkg/voq/direct_message.h"

#include "connections/aws/dm_entry.h"

namespace voq::pkg::voq {

Result<> SendDirect(connections::cloud::Connection& connection, const pkg::ipc::MessageData& message) {
  if (auto* entry = dynamic_cast<connections::aws::DmEntry*>(&connection)) {
    auto* core = entry->GetCallBacks();
    // An AWS entry without a core fails here; it is never tried as a DirectMessageSender.
    if (core == nullptr) return Fail("the connection has no core");
    return core->SendD2CMessage(message);
  }
  if (auto* sender = dynamic_cast<DirectMessageSender*>(&connection)) return sender->SendD2CMessage(message);
  return Fail("the connection cannot send directly");
}

}  // namespace voq::pkg::voq
