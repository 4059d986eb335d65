/*
 * Keeps one deadline that Reset moves a full period ahead and Wait sleeps towards, with
 * time_point::max() meaning unarmed; Wait rechecks context and deadline after each wake, as Reset
 * may have moved the deadline.
 */
#include "internal/messages/output/send_timer.h"

namespace voq::internal::messages::output {

void SendTimer::Reset() {
  std::lock_guard lock(mutex_);
  deadline_ = Clock::now() + period_;
  cv_.notify_all();
}

bool SendTimer::Wait(const task::ContextPtr& context) {
  auto hook = context->wake_on_cancel(mutex_, cv_);
  std::unique_lock lock(mutex_);
  while (true) {
    if (context->done()) return false;
    if (deadline_ == Clock::time_point::max()) {
      cv_.wait(lock);
      continue;
    }
    if (Clock::now() >= deadline_) {
      deadline_ = Clock::time_point::max();
      return true;
    }
    cv_.wait_until(lock, deadline_);
  }
}

}  // namespace voq::internal::messages::output
