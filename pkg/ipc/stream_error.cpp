#include "pkg/ipc/stream_error.h"

#include <array>

namespace voq::pkg::ipc {
namespace {

// Status code names as the agent's log lines have always shown them.
constexpr std::array<const char*, 17> kCodeNames = {
    "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated",
};

}  // namespace

StreamEnd ClassifyStreamEnd(const grpc::Status& status) {
  switch (status.error_code()) {
    case grpc::StatusCode::OK:
      return StreamEnd::kEOF;
    case grpc::StatusCode::CANCELLED:
      return StreamEnd::kCanceled;
    case grpc::StatusCode::UNAVAILABLE:
      // Only a transport that is being closed on purpose is an ordinary end: the peer's transport
      // closing, or a server that stops and cancels every call. gRPC gives these the same code as
      // a transport that failed, so only its own message tells them apart.
      for (const char* closing : {"transport is closing", "Cancelling all calls"}) {
        if (status.error_message().find(closing) != std::string::npos) return StreamEnd::kCanceled;
      }
      return StreamEnd::kError;
    default:
      return StreamEnd::kError;
  }
}

grpc::Status CanceledStatus() {
  return grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
}

std::string ErrorText(const grpc::Status& status) {
  if (status.ok()) return "EOF";
  const auto code = static_cast<std::size_t>(status.error_code());
  const std::string name = code < kCodeNames.size() ? kCodeNames[code] : "Code(" + std::to_string(code) + ")";
  return "rpc error: code = " + name + " desc = " + status.error_message();
}

}  // namespace voq::pkg::ipc
