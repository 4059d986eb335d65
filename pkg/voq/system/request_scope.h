#pragma once
// The context of a request that a relay serves: it ends when the request's own context ends or
// when the relay stops, whichever comes first, so that the daemon's stop never waits for a peer
// that does not answer.
#include "internal/task/context.h"
#include "internal/web/web.h"

namespace voq::pkg::voq::system {

class RequestScope {
 public:
  RequestScope(internal::web::Call& call, const internal::task::ContextPtr& life)
      : ctx_(internal::task::Context::WithCancel(call.context())),
        stopped_(life->on_cancel([ctx = ctx_] { ctx->cancel(); })) {}
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

  [[nodiscard]] const internal::task::ContextPtr& ctx() const { return ctx_; }

 private:
  internal::task::ContextPtr ctx_;
  internal::task::Context::Hook stopped_;
};

}  // namespace voq::pkg::voq::system
