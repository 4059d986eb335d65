#include "internal/web/body_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "testing/support/support.h"

namespace voq::internal::web {
namespace {

using voq::testing::support::Eventually;

// Large bodies go in their order of arrival: one that would fit does not pass one that waits
// before it, so a big upload is never starved by a run of smaller ones. One that gives up leaves
// the line to the next.
TEST(BodyBudgetTest, LargeBodiesTakeTheirTurnsInOrder) {
  using namespace std::chrono_literals;
  BodyBudget budget(100, 10);
  std::atomic<bool> stop{false};
  std::atomic<bool> leave{false};
  const auto until_stopped = [&] { return stop.load(); };
  std::future<bool> leaving;
  std::future<BodyBudget::Hold> big;
  std::future<BodyBudget::Hold> fitting;
  // Ends every wait on the way out, so that a fault fails the test instead of hanging it.
  struct Stop {
    BodyBudget& budget;
    std::atomic<bool>& stop;
    ~Stop() {
      stop = true;
      budget.wake();
    }
  } stop_waits{budget, stop};

  auto first = budget.take(60, until_stopped);
  ASSERT_TRUE(first);
  leaving =
      std::async(std::launch::async, [&] { return static_cast<bool>(budget.take(50, [&] { return leave.load(); })); });
  ASSERT_TRUE(Eventually([&] { return budget.waiting() == 1; }));
  big = std::async(std::launch::async, [&] { return budget.take(90, until_stopped); });
  ASSERT_TRUE(Eventually([&] { return budget.waiting() == 2; }));
  fitting = std::async(std::launch::async, [&] { return budget.take(30, until_stopped); });
  ASSERT_TRUE(Eventually([&] { return budget.waiting() == 3; }));

  // Small ones pass at once, past the total.
  auto small = budget.take(10, until_stopped);
  EXPECT_TRUE(small);
  EXPECT_EQ(budget.held(), 70u);

  // The first in line leaves; 30 would fit now, but waits behind 90, which goes once there is room.
  leave = true;
  budget.wake();
  EXPECT_FALSE(leaving.get());
  first.release();
  small.release();
  ASSERT_EQ(big.wait_for(20s), std::future_status::ready);
  auto big_hold = big.get();
  ASSERT_TRUE(big_hold);
  EXPECT_EQ(budget.held(), 90u);
  // What a body turns out not to need goes back and makes room for the next.
  big_hold.keep(70);
  ASSERT_EQ(fitting.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(fitting.get());
  EXPECT_EQ(budget.held(), 70u);  // the fitting hold went with its future's value
}

}  // namespace
}  // namespace voq::internal::web
