/*
 * Jobs go from AddJob through a bounded queue to Start, which survives a throwing job by logging
 * it and taking the next.
 */
#include "corvane/pellix/core/worker.h"

#include <exception>

#include "corvane/pellix/core/log.h"

namespace voq::corvane::pellix::core {

using TaskContext = voq::internal::task::Context;

Worker::Worker(const voq::internal::task::ContextPtr& parent)
    : ctx_(TaskContext::WithCancel(parent ? parent : TaskContext::Background())) {}

void Worker::AddJob(Job job) {
  (void)jobQueue_.PushCtx(ctx_, std::move(job));
}

void Worker::Start() {
  while (auto job = jobQueue_.Pop(ctx_)) {
    // The context may end between the pop and this check; the job in hand is then dropped unrun.
    if (ctx_->done()) break;
    // Calling an empty std::function would throw.
    if (!job->hnd) continue;
    try {
      job->hnd(job->content);
    } catch (const std::exception& e) {
      Log().Errorf("worker job failed: %s", e.what());
    } catch (...) {
      Log().Error("worker job failed");
    }
  }
}

std::shared_ptr<Worker> NewWorker(const voq::internal::task::ContextPtr& parent) {
  return std::make_shared<Worker>(parent);
}

}  // namespace voq::corvane::pellix::core
