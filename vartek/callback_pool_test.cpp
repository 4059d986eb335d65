#include "vartek/callback_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace voq::vartek {
namespace {

TEST(CallbackPoolTest, RunsEveryJobOnNoMoreThanItsWorkers) {
  std::atomic<int> ran = 0;
  {
    CallbackPool pool(3, 8);
    for (int n = 0; n < 500; ++n) ASSERT_TRUE(pool.Submit([&ran] { ++ran; }));
    EXPECT_LE(pool.Workers(), 3u);
  }
  EXPECT_EQ(ran.load(), 500);
}

TEST(CallbackPoolTest, CloseWakesAWaitingSubmitterAndQueuedJobsStillRun) {
  std::latch release(1);
  std::atomic<int> ran = 0;
  CallbackPool pool(1, 1);
  ASSERT_TRUE(pool.Submit([&] {
    release.wait();
    ++ran;
  }));
  ASSERT_TRUE(pool.Submit([&] { ++ran; }));  // waits in the queue, which is now full
  std::atomic<bool> accepted = true;
  std::thread submitter([&] { accepted = pool.Submit([&] { ++ran; }); });
  pool.Close();
  submitter.join();
  EXPECT_FALSE(accepted.load());
  release.count_down();
  pool.Join();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_FALSE(pool.Submit([] {}));
}

TEST(CallbackPoolTest, StopDropsWhatHasNotStartedAndWaitsForWhatRuns) {
  std::latch started(1);
  std::latch release(1);
  std::atomic<int> ran = 0;
  CallbackPool pool(1, 4);
  ASSERT_TRUE(pool.Submit([&] {
    started.count_down();
    release.wait();
    ++ran;
  }));
  ASSERT_TRUE(pool.Submit([&] { ++ran; }));
  started.wait();
  std::thread stopper([&] { pool.Stop(); });
  // The only worker is held by the first job, so the second leaves the queue only by being dropped.
  while (pool.Queued() != 0) std::this_thread::yield();
  release.count_down();
  stopper.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(pool.Submit([] {}));
}

TEST(CallbackPoolTest, AJobMayJoinItsOwnPool) {
  std::latch joined(1);
  CallbackPool pool(2, 4);
  ASSERT_TRUE(pool.Submit([&] {
    pool.Join();
    joined.count_down();
  }));
  joined.wait();
}

}  // namespace
}  // namespace voq::vartek
