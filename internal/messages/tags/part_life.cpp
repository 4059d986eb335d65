/*
 * Hands a part's shutdown from one thread to another: Begin wakes a Stop that waits for a context,
 * and End wakes a Stop that waits for the run to finish.
 */
#include "internal/messages/tags/part_life.h"

namespace voq::internal::messages::tags {

task::ContextPtr PartLife::Begin() {
  std::lock_guard lock(mutex_);
  if (stopped_) return nullptr;
  ctx_ = task::Context::WithCancel(task::Context::Background());
  running_ = true;
  changed_.notify_all();
  return ctx_;
}

void PartLife::End() {
  std::lock_guard lock(mutex_);
  running_ = false;
  changed_.notify_all();
}

void PartLife::Stop() {
  task::ContextPtr ctx;
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kStartWait, [&] { return ctx_ != nullptr; });
    stopped_ = true;
    ctx = ctx_;
  }
  // Cancelling runs the context's wake-up hooks, which take other locks: not under ours.
  if (ctx) ctx->cancel();
  std::unique_lock lock(mutex_);
  // Passes at once when Begin never ran, since running_ is still false.
  changed_.wait(lock, [&] { return !running_; });
}

}  // namespace voq::internal::messages::tags
