#include "vartek/callback_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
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

// A job joins its pool while another job still runs, and two outside callers join meanwhile:
// every outside join returns only once no job runs, and a later join (the destructor's) finds
// nothing left to do.
TEST(CallbackPoolTest, JoinsFromAJobAndFromOutsideMayOverlapAndRepeat) {
  using namespace std::chrono_literals;
  std::latch first_started(1);
  std::latch release_first(1);
  std::latch joining(1);
  std::atomic<bool> first_done = false;
  std::atomic<bool> joiner_done = false;
  auto pool = std::make_unique<CallbackPool>(2, 4);
  CallbackPool* raw = pool.get();
  ASSERT_TRUE(pool->Submit([&] {
    first_started.count_down();
    release_first.wait();
    first_done = true;
  }));
  first_started.wait();
  ASSERT_TRUE(pool->Submit([&] {
    joining.count_down();
    raw->Join();
    joiner_done = first_done.load();
  }));
  joining.wait();
  std::this_thread::sleep_for(50ms);  // the job is waiting in its Join by now (not required)

  std::atomic<int> returned = 0;
  std::atomic<int> saw_done = 0;
  auto join = [&] {
    raw->Join();
    if (first_done) ++saw_done;
    ++returned;
  };
  std::thread one(join);
  std::thread two(join);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(returned.load(), 0) << "a join returned while a job still ran";
  release_first.count_down();
  one.join();
  two.join();
  EXPECT_EQ(saw_done.load(), 2);
  EXPECT_TRUE(joiner_done) << "the job's own join waited for the other job";
  EXPECT_EQ(pool->Workers(), 0u);
  pool->Stop();
  pool.reset();
}

}  // namespace
}  // namespace voq::vartek
