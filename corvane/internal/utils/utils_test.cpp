/*
 * Tests the clock readings and the delivery of signals to their consumers. The signal tests raise
 * real signals in the test process, and since delivery happens on another thread they poll for its
 * effect. Each consumer is registered before its signal is raised, because the default action
 * would otherwise end the process.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "corvane/internal/utils/clock.h"
#include "corvane/internal/utils/signals.h"
#include "testing/support/support.h"

namespace voq::corvane::internal::utils {
namespace {

using voq::testing::support::Eventually;

TEST(ClockTest, MicrosecondsSinceTheEpoch) {
  const auto before =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  const std::int64_t now = GetTimeStampUs();
  const auto after =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  EXPECT_GE(now, before.count());
  EXPECT_LE(now, after.count());
  EXPECT_LE(GetUTCTime() - std::chrono::system_clock::now(), std::chrono::seconds(1));
}

TEST(ClockTest, UniqueNanosecondsOnlyGrowAcrossThreads) {
  constexpr int kThreads = 4, kEach = 10000;
  std::vector<std::vector<std::int64_t>> seen(kThreads);
  {
    // Each thread appends only to its own inner vector, and the outer one never grows, so no lock
    // is needed. The jthreads join at the end of this block, before the values are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&seen, t] {
        for (int i = 0; i < kEach; ++i) seen[t].push_back(UniqueUnixNanos());
      });
    }
  }
  std::set<std::int64_t> all;
  for (const auto& values : seen) {
    // is_sorted lets equal neighbours pass; the size of the set below is what rules out
    // duplicates.
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    all.insert(values.begin(), values.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(SignalsTest, EveryConsumerOfASignalHearsIt) {
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  std::atomic<int> other{0};
  // The subscriptions are declared after the atomics their consumers refer to, so they are
  // destroyed, and unregistered, first.
  auto a = NotifySignals({SIGHUP, SIGTERM}, [&](int signo) { first = signo; });
  auto b = NotifySignals({SIGHUP}, [&](int signo) { second = signo; });
  auto c = NotifySignals({SIGUSR2}, [&](int signo) { other = signo; });
  ASSERT_EQ(::raise(SIGHUP), 0);
  EXPECT_TRUE(Eventually([&] { return first == SIGHUP && second == SIGHUP; }));
  EXPECT_EQ(other, 0);
}

TEST(SignalsTest, ASignalWithoutConsumersNoLongerEndsTheProcess) {
  std::atomic<int> heard{0};
  auto subscription = NotifySignals({SIGUSR1}, [&](int) { ++heard; });
  ASSERT_EQ(::raise(SIGUSR1), 0);
  ASSERT_TRUE(Eventually([&] { return heard == 1; }));
  subscription.reset();
  // reset() waited for the dispatch under way, which raises the count before it ends, so the first
  // signal is already included and only the second can exceed this value.
  const auto seen = SignalsDispatched();
  ASSERT_EQ(::raise(SIGUSR1), 0);
  ASSERT_TRUE(Eventually([&] { return SignalsDispatched() > seen; }));
  EXPECT_EQ(heard, 1);
}

}  // namespace
}  // namespace voq::corvane::internal::utils
