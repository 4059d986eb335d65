/*
 * Supplies time from the steady clock, or from a manual clock that moves only through advance().
 * One mutex guards the manual clock's time and its count of waiters; moved_ wakes the waits, and
 * waiters_changed_ wakes a thread watching that count.
 */
#include "internal/task/clock.h"

namespace voq::internal::task {
namespace {

class SteadyClockSource final : public TimeSource {
 public:
  [[nodiscard]] Clock::time_point now() const override { return Clock::now(); }
  bool wait_until(const ContextPtr& context, Clock::time_point time) override { return context->wait_until(time); }
};

}  // namespace

TimeSource& SteadyTime() {
  static SteadyClockSource source;
  return source;
}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

bool ManualClock::wait_until(const ContextPtr& context, Clock::time_point time) {
  // Lets a cancel wake the wait below. Declared before the lock, the hook is destroyed after the
  // mutex has been released.
  auto hook = context->wake_on_cancel(mutex_, moved_);
  std::unique_lock lock(mutex_);
  // Counted under the mutex that the wait then gives up, so whoever sees the count cannot advance
  // the clock before this thread is really waiting.
  ++waiters_;
  waiters_changed_.notify_all();
  moved_.wait(lock, [&] { return now_ >= time || context->done(); });
  --waiters_;
  waiters_changed_.notify_all();
  // When the time is reached and the context is done as well, the context decides: the result is
  // true.
  return context->done();
}

void ManualClock::advance(Clock::duration by) {
  std::lock_guard lock(mutex_);
  now_ += by;
  // Waiters may have different target times, so all are woken and each checks its own.
  moved_.notify_all();
}

std::size_t ManualClock::waiters() const {
  std::lock_guard lock(mutex_);
  return waiters_;
}

bool ManualClock::await_waiters(std::size_t count, Clock::duration bound) const {
  std::unique_lock lock(mutex_);
  return waiters_changed_.wait_for(lock, bound, [&] { return waiters_ >= count; });
}

}  // namespace voq::internal::task
