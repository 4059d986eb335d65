#pragma once
// How a stream ended: the peer's ordinary end of sending, a cancellation (the call or the server
// going away), or a fault worth an error line.
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include <optional>
#include <string>
#include <string_view>

namespace voq::pkg::ipc {

enum class StreamEnd { kEOF, kCanceled, kError };

// The ending of a receive, as a status: OK stands for the end of the stream (the peer closed its
// sending side). On a client stream it is what Finish returns after a failed Read.
StreamEnd ClassifyStreamEnd(const grpc::Status& status);

// The status of a send or receive on a call or slot that has ended.
grpc::Status CanceledStatus();

// The text of a stream's ending: "EOF" for the end of the stream, else
// "rpc error: code = <Code> desc = <message>".
std::string ErrorText(const grpc::Status& status);

// Judges the ending of a stream's receive and logs it with the field origin through logger
// (normally internal::util::Entry; any type with WithField, Debugf and Errorf will do):
//   end of stream   "<name>:<action>, reason: source EOF"      debug  -> none
//   cancellation    "<name>:<action>, reason: source canceled" debug  -> none
//   anything else   "<name>:<action>, err: <error>"            error  -> the status itself
template <class Logger>
std::optional<grpc::Status> IsStreamError(const grpc::Status& err, std::string_view origin, std::string_view name,
                                          std::string_view action, const Logger& logger) {
  const auto entry = logger.WithField("origin", std::string(origin));
  switch (ClassifyStreamEnd(err)) {
    case StreamEnd::kEOF:
      entry.Debugf("%s:%s, reason: source EOF", name, action);
      return std::nullopt;
    case StreamEnd::kCanceled:
      entry.Debugf("%s:%s, reason: source canceled", name, action);
      return std::nullopt;
    case StreamEnd::kError:
      break;
  }
  entry.Errorf("%s:%s, err: %v", name, action, ErrorText(err));
  return err;
}

}  // namespace voq::pkg::ipc
