#pragma once
// Where a loop reads the time and waits for its next moment. The daemon's loops run on the steady
// clock; a test of a loop whose behaviour is about time itself (periods, missed ticks) hands in a
// ManualClock and moves it, so the outcome no longer depends on how busy the machine is.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "internal/task/context.h"

namespace voq::internal::task {

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  [[nodiscard]] virtual Clock::time_point now() const = 0;
  // Blocks until this source reaches `time` or the context is done; true when the context is done
  // (the result of Context::wait_until).
  virtual bool wait_until(const ContextPtr& context, Clock::time_point time) = 0;
};

// The steady clock, shared by everything that is not told otherwise.
[[nodiscard]] TimeSource& SteadyTime();

// Time that stands still until advance() moves it. Waits still end with their context.
class ManualClock final : public TimeSource {
 public:
  ManualClock() = default;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  [[nodiscard]] Clock::time_point now() const override;
  bool wait_until(const ContextPtr& context, Clock::time_point time) override;

  // Moves the time forward and wakes the waits it satisfies.
  void advance(Clock::duration by);
  // How many threads wait on this clock now.
  [[nodiscard]] std::size_t waiters() const;
  // Blocks until at least `count` threads wait on this clock (the loop under test has reached its
  // wait), but at most `bound` of real time; true when they do.
  bool await_waiters(std::size_t count, Clock::duration bound = std::chrono::seconds(20)) const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable moved_;
  mutable std::condition_variable waiters_changed_;
  Clock::time_point now_{};
  std::size_t waiters_ = 0;
};

}  // namespace voq::internal::task
