/*
 * Measures a message's serialised size in bytes and fails above the bound; a message of exactly
 * the limit passes.
 */
#include "pkg/ipc/limits.h"

#include "internal/gofmt/gofmt.h"

namespace voq::pkg::ipc {

Result<void> CheckMessageSize(const google::protobuf::MessageLite& message) {
  const std::size_t size = message.ByteSizeLong();
  if (size <= kMaxMessageSize) return {};
  return Fail(
      internal::gofmt::Sprintf("ipc message of %d bytes is larger than the limit of %d bytes", size, kMaxMessageSize));
}

}  // namespace voq::pkg::ipc
