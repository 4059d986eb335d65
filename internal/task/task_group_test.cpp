/*
 * Checks that a TaskGroup joins its threads and outlives a task that throws.
 */
#include "internal/task/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace voq::internal::task {
namespace {

TEST(TaskGroup, JoinsEveryTaskAndSurvivesExceptions) {
  std::atomic<int> runs = 0;
  {
    TaskGroup group;
    for (int i = 0; i < 50; ++i) group.spawn([&] { ++runs; });
    group.spawn([] { throw std::runtime_error("boom"); });
    group.join();
    EXPECT_EQ(group.running(), 0u);
    // Left to the destructor to join, which brings the total to 50 + 1 = 51.
    group.spawn([&] { ++runs; });
  }
  EXPECT_EQ(runs, 51);
}

}  // namespace
}  // namespace voq::internal::task
