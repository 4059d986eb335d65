#pragma once
// The send timer of the output service: it fires once per period and is restarted with its full
// period after each timer send and after each other send.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/task/context.h"

namespace voq::internal::messages::output {

class SendTimer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SendTimer(Clock::duration period) : period_(period) {}

  // Arms the timer to fire one full period from now.
  void Reset();
  // Waits until the timer fires (after which it stays quiet until the next Reset); false when the
  // context ended first.
  bool Wait(const task::ContextPtr& context);

 private:
  const Clock::duration period_;
  std::mutex mutex_;
  std::condition_variable cv_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace voq::internal::messages::output
