#pragma once
// The one bound on the size of an IPC message, shared by the server and the client. gRPC refuses
// a larger message only on the receiving side, after the sender was told it went out, and ends the
// stream that carried it; so every sender checks the size first and refuses with a clear error.
#include <google/protobuf/message_lite.h>

#include <cstddef>

#include "internal/errors/error.h"

namespace voq::pkg::ipc {

// Well above the largest message that a cloud link accepts (256 KiB) together with its topic and
// properties, and above any desired, reported or monitor document.
inline constexpr std::size_t kMaxMessageSize = 4 * 1024 * 1024;

// "ipc message of %d bytes is larger than the limit of %d bytes" for a message over the bound.
[[nodiscard]] Result<void> CheckMessageSize(const google::protobuf::MessageLite& message);

}  // namespace voq::pkg::ipc
