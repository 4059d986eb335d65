#pragma once
// A running call as its handler and the streams it shares see it. gRPC's synchronous API has no
// cancellation callback, so the server watches each call (Server::Watch) and ends its context
// when the client cancels the call or goes away, or the server stops.
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "internal/task/context.h"

namespace voq::pkg::ipc {

class Server;

namespace detail {
struct WatchedCall {
  grpc::ServerContext* const call;
  const internal::task::ContextPtr ctx;
  // Set before the server cancels the call when it stops.
  std::atomic<bool> stopped{false};

  // The call has ended by a cancellation. gRPC may report a cancelled read before IsCancelled
  // turns true, so the server's own marks come first.
  [[nodiscard]] bool Cancelled() const {
    return stopped.load() || ctx->done() || (call != nullptr && call->IsCancelled());
  }
};
}  // namespace detail

// Valid while the handler runs; keep it as a local of the handler, so that the watch on the call's
// server context ends before that context dies with the handler.
class CallContext {
 public:
  CallContext() = default;
  CallContext(CallContext&& other) noexcept;
  CallContext& operator=(CallContext&& other) noexcept;
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;
  ~CallContext();

  // Done when the client cancels the call or goes away, or the server stops.
  [[nodiscard]] const internal::task::ContextPtr& ctx() const;
  [[nodiscard]] grpc::ServerContext* call() const { return state_ ? state_->call : nullptr; }
  // True once the call has ended by a cancellation: the client's, or the server's stop.
  [[nodiscard]] bool Cancelled() const;
  // What a failed receive on this call means: CANCELLED when the call was cancelled, else OK (the
  // client closed its sending side).
  [[nodiscard]] grpc::Status RecvEndStatus() const;
  [[nodiscard]] const std::shared_ptr<detail::WatchedCall>& state() const { return state_; }

 private:
  friend class Server;
  CallContext(Server* server, std::uint64_t id, std::shared_ptr<detail::WatchedCall> state)
      : server_(server), id_(id), state_(std::move(state)) {}
  void reset();

  Server* server_ = nullptr;
  std::uint64_t id_ = 0;
  std::shared_ptr<detail::WatchedCall> state_;
};

}  // namespace voq::pkg::ipc
