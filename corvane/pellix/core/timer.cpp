/*
 * Ticks on the thread that calls Start until the timer's context ends. Each round waits for a
 * deadline, runs the hook with the current time and moves the deadline on from the old one, not
 * from the hook's end, so the hook's running time does not shift the rhythm. An exception from a
 * hook is logged and the ticking goes on.
 */
#include "corvane/pellix/core/timer.h"

#include <exception>

#include "corvane/internal/utils/clock.h"
#include "corvane/pellix/core/log.h"

namespace voq::corvane::pellix::core {

using voq::internal::task::Clock;
using TaskContext = voq::internal::task::Context;

Timer::Timer(const voq::internal::task::ContextPtr& parent, std::string name, std::chrono::nanoseconds period)
    : name_(std::move(name)), ctx_(TaskContext::WithCancel(parent ? parent : TaskContext::Background())), ticker_(period) {}

void Timer::OnTimerHook(Hook hook) {
  std::lock_guard lock(hookLock_);
  onTimeHook_ = std::move(hook);
}

void Timer::Start() {
  if (ticker_ <= std::chrono::nanoseconds::zero()) {
    ctx_->wait();
    return;
  }
  const auto period = std::chrono::duration_cast<Clock::duration>(ticker_);
  auto next = time_->now() + period;
  while (!time_->wait_until(ctx_, next)) {
    Hook hook;
    {
      std::lock_guard lock(hookLock_);
      // Copied so that the hook runs without hookLock_ and may itself call OnTimerHook; the
      // replacement then counts from the next tick.
      hook = onTimeHook_;
    }
    if (hook) {
      try {
        hook(internal::utils::GetTimeStampUs());
      } catch (const std::exception& e) {
        Log().Errorf("timer %s hook failed: %s", name_, e.what());
      } catch (...) {
        Log().Errorf("timer %s hook failed", name_);
      }
    }
    // With a period of 10 ms, take a tick due at 30 whose hook ends at 57: next becomes 40, then
    // 40 + 1 * 10 = 50, which runs at once. The tick of 40 is dropped and the following one is due
    // at 60.
    next += period;
    const auto now = time_->now();
    // Ticks that fell due while the hook ran: the latest of them waits (it is due at once), the
    // others are dropped.
    if (next <= now) next += ((now - next) / period) * period;
  }
}

std::shared_ptr<Timer> NewTimer(const voq::internal::task::ContextPtr& parent, std::string name,
                                std::chrono::nanoseconds period) {
  return std::make_shared<Timer>(parent, std::move(name), period);
}

}  // namespace voq::corvane::pellix::core
