/*
 * Joins a cancellation context with a set of message channels, and builds the one process-wide
 * instance that stop signals cancel.
 */
#include "corvane/pellix/core/context.h"

#include <signal.h>

namespace voq::corvane::pellix::core {

using TaskContext = voq::internal::task::Context;

Context::Context(voq::internal::task::ContextPtr context)
    : ctx_(std::move(context)), messageCtx_(std::make_unique<ChannelContext>()) {}

void Context::Cancel() {
  // Cancelled first, so a reader released by the closing of its channel already finds the context
  // done.
  ctx_->cancel();
  messageCtx_->RemoveAll();
}

Context& InitContext() {
  static Context context(TaskContext::WithCancel(TaskContext::Background()));
  static const bool signals_taken = [] {
    std::weak_ptr<TaskContext> weak = context.ctx_;
    // A signal ends ctx_ alone: unlike Cancel, this handler closes no message channel.
    context.signals_ = internal::utils::NotifySignals({SIGINT, SIGTERM, SIGHUP}, [weak](int) {
      // Only the first signal counts: cancelling again changes nothing.
      if (auto ctx = weak.lock()) ctx->cancel();
    });
    return true;
  }();
  (void)signals_taken;
  return context;
}

}  // namespace voq::corvane::pellix::core
