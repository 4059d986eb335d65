/*
 * Checks that waits end on time or on cancellation, for the manual clock by moving it by hand and
 * for the steady clock by short real waits. In the manual test a second thread waits while the
 * main thread first confirms that it is waiting, then advances the clock or cancels.
 */
#include "internal/task/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace voq::internal::task {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, AWaitEndsWhenTheClockReachesItsTimeOrItsContextEnds) {
  ManualClock clock;
  const auto start = clock.now();
  auto context = Context::WithCancel(Context::Background());
  std::atomic<int> woken{0};
  // Starts as true so that the false expected later can only come from the wait's own result.
  std::atomic<bool> cancelled{true};
  std::jthread waiter([&] {
    cancelled = clock.wait_until(context, start + 10s);
    ++woken;
  });
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(9s);  // still short of its time
  // At 9s of 10s the waiter may wake to check the time, but it stays counted until its wait ends.
  EXPECT_EQ(clock.waiters(), 1u);
  EXPECT_EQ(woken, 0);
  clock.advance(1s);
  waiter.join();
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(clock.now(), start + 10s);
  EXPECT_EQ(clock.waiters(), 0u);

  std::jthread cancelled_waiter([&] { cancelled = clock.wait_until(context, start + 1h); });
  ASSERT_TRUE(clock.await_waiters(1));
  context->cancel();
  cancelled_waiter.join();
  EXPECT_TRUE(cancelled);
  // A time already reached, or an ended context, does not wait at all.
  EXPECT_TRUE(clock.wait_until(context, start + 1h));
  // The clock stands at start + 10s, so start is already past and the result is false without any
  // advance.
  EXPECT_FALSE(clock.wait_until(Context::Background(), start));
}

TEST(SteadyTime, WaitsOnTheSteadyClock) {
  auto& time = SteadyTime();
  const auto before = Clock::now();
  EXPECT_GE(time.now(), before);
  EXPECT_FALSE(time.wait_until(Context::Background(), time.now() + 5ms));
  EXPECT_GE(Clock::now() - before, 5ms);
  auto ended = Context::WithCancel(Context::Background());
  ended->cancel();
  // The one-hour target is never waited for: the context has ended before the call.
  EXPECT_TRUE(time.wait_until(ended, time.now() + 1h));
}

}  // namespace
}  // namespace voq::internal::task
