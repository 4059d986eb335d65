/*
 * Tests the worker, the timer and the service that supervises such children, mostly with the
 * blocking Start or Serve on a second thread. The usual pattern is to wait for an observable
 * state, call Stop or cancel, and join before reading results that no lock guards. Most cases use
 * real time; the missed-tick case steps a ManualClock so that the number of ticks is exact. Two
 * small ChildProcess classes play a child that obeys Stop and one that ignores it.
 */
#include "corvane/pellix/core/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "corvane/pellix/core/timer.h"
#include "corvane/pellix/core/worker.h"
#include "internal/task/clock.h"
#include "testing/support/support.h"

namespace voq::corvane::pellix::core {
namespace {

using namespace std::chrono_literals;
using voq::testing::support::Eventually;
using TaskContext = voq::internal::task::Context;

TEST(WorkerTest, RunsJobsOneAtATimeInQueueOrder) {
  auto worker = NewWorker(nullptr);
  std::vector<std::string> seen;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  for (int n = 0; n < 50; ++n) {
    worker->AddJob(Job{Content{std::to_string(n), n, n}, [&](const Content& content) {
                         // A count above 0 on entry means that another job has not finished, so
                         // two jobs ran at once.
                         if (running.fetch_add(1) != 0) overlapped = true;
                         seen.push_back(content.Key);
                         running.fetch_sub(1);
                       }});
  }
  std::jthread thread([&] { worker->Start(); });
  ASSERT_TRUE(Eventually([&] { return worker->Queued() == 0; }));
  worker->Stop();
  // An empty queue does not mean that the last job has returned, so seen is read only after the
  // join.
  thread.join();
  ASSERT_EQ(seen.size(), 50u);
  for (int n = 0; n < 50; ++n) EXPECT_EQ(seen[n], std::to_string(n));
  EXPECT_FALSE(overlapped);
}

TEST(WorkerTest, AFullQueueMakesTheNextJobWaitUntilOneIsTaken) {
  auto worker = NewWorker(nullptr);
  std::atomic<int> ran{0};
  const Job job{Content{}, [&](const Content&) { ++ran; }};
  for (std::size_t n = 0; n < Worker::kQueueSize; ++n) worker->AddJob(job);
  std::atomic<bool> added{false};
  // The queue now holds kQueueSize jobs, so this extra one must wait; it also makes the expected
  // total kQueueSize + 1.
  std::jthread adder([&] {
    worker->AddJob(job);
    added = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(added);
  std::jthread runner([&] { worker->Start(); });
  ASSERT_TRUE(Eventually([&] { return added.load() && ran == static_cast<int>(Worker::kQueueSize) + 1; }));
  worker->Stop();
}

TEST(WorkerTest, AStoppedWorkerDropsWhatIsQueuedAndRefusesToWait) {
  auto worker = NewWorker(nullptr);
  std::atomic<int> ran{0};
  const Job job{Content{}, [&](const Content&) { ++ran; }};
  for (std::size_t n = 0; n < Worker::kQueueSize; ++n) worker->AddJob(job);
  worker->Stop();
  worker->AddJob(job);  // would wait for ever on a queue nobody takes from
  // Runs on the test's own thread: a worker that did not notice the earlier Stop would hang here
  // instead of returning.
  worker->Start();
  EXPECT_EQ(ran, 0);
}

TEST(TimerTest, TicksWithTheTimeInMicroseconds) {
  auto timer = NewTimer(nullptr, "t", 10ms);
  std::atomic<std::int64_t> last{0};
  std::atomic<int> ticks{0};
  timer->OnTimerHook([&](std::int64_t us) {
    last = us;
    ++ticks;
  });
  std::jthread thread([&] { timer->Start(); });
  ASSERT_TRUE(Eventually([&] { return ticks >= 3; }));
  timer->Stop();
  thread.join();
  const auto now =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_LE(last.load(), now);
  // The margin of one minute, 60,000,000 microseconds, still tells the units apart: a time in
  // milliseconds would be a thousandth of now and fail here, one in nanoseconds would fail the
  // check above.
  EXPECT_GT(last.load(), now - 60'000'000);
}

TEST(TimerTest, WithoutHookOrPeriodItOnlyWaitsForItsEnd) {
  for (const auto period : {10ms, 0ms, -5ms}) {
    auto timer = NewTimer(nullptr, "idle", period);
    std::jthread thread([&] { timer->Start(); });
    std::this_thread::sleep_for(30ms);
    // Needed before the loop body ends, where the jthread joins a Start that would otherwise go on
    // waiting.
    timer->Stop();
  }
  std::atomic<int> ticks{0};
  auto never = NewTimer(nullptr, "never", 0ms);
  never->OnTimerHook([&](std::int64_t) { ++ticks; });
  std::jthread thread([&] { never->Start(); });
  std::this_thread::sleep_for(30ms);
  never->Stop();
  thread.join();
  EXPECT_EQ(ticks, 0);
}

TEST(TimerTest, TicksMissedDuringASlowHookAreNotMadeUp) {
  constexpr auto kPeriod = 20ms;
  voq::internal::task::ManualClock clock;
  auto timer = NewTimer(nullptr, "slow", kPeriod);
  timer->UseTimeSource(clock);
  std::atomic<int> ticks{0};
  std::latch first_tick(1);
  std::latch release(1);
  timer->OnTimerHook([&](std::int64_t) {
    if (++ticks == 1) {
      first_tick.count_down();
      release.wait();
    }
  });
  std::jthread thread([&] { timer->Start(); });
  // The timer must have read the clock for its first deadline before the time moves. Otherwise
  // that deadline would lie one period after the new time and the first tick would not come.
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(kPeriod);
  first_tick.wait();
  // Counted from the timer's start, the time goes from 20 ms to 420 ms. The next deadline, 40 ms,
  // moves up by 19 periods to 420 ms, so one tick runs at once and the one after it is due at 440
  // ms.
  clock.advance(kPeriod * 20);  // twenty ticks fall due while the hook runs
  release.count_down();
  // The tick that waited runs at once; every other tick that runs before the timer waits again
  // would be a missed one made up.
  ASSERT_TRUE(clock.await_waiters(1));
  EXPECT_EQ(ticks, 2);
  // From there on it ticks once a period again.
  clock.advance(kPeriod);
  EXPECT_TRUE(Eventually([&] { return ticks == 3 && clock.waiters() == 1; }));
  timer->Stop();
  thread.join();
}

// Records its start and stop in a shared log.
class RecordingChild : public ChildProcess {
 public:
  RecordingChild(std::string name, std::vector<std::string>& log, std::mutex& mutex)
      : name_(std::move(name)), log_(log), mutex_(mutex) {}
  void Start() override {
    record("start " + name_);
    context_->wait();
  }
  void Stop() override {
    record("stop " + name_);
    context_->cancel();
  }

 private:
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(line));
  }
  std::string name_;
  std::vector<std::string>& log_;
  std::mutex& mutex_;
  // A context of its own, not one under the service's, so Start returns only if the service really
  // calls Stop.
  voq::internal::task::ContextPtr context_ = TaskContext::WithCancel(TaskContext::Background());
};

TEST(ServiceTest, ServeStartsTheChildrenAndStopsThemInReverseOrder) {
  std::vector<std::string> log;
  std::mutex mutex;
  auto parent = TaskContext::WithCancel(TaskContext::Background());
  auto service = NewService(parent);
  service->AddChild("a", std::make_shared<RecordingChild>("a", log, mutex));
  service->AddChild("b", std::make_shared<RecordingChild>("b", log, mutex));
  std::atomic<bool> jobRan{false};
  service->AddJobToWorkerQueue(Job{Content{}, [&](const Content&) { jobRan = true; }});
  std::jthread serving([&] { service->Serve(); });
  // Each start line is written by its child's own thread, so their order is not fixed and only the
  // count is checked.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mutex);
    return log.size() == 2 && jobRan;
  }));
  parent->cancel();  // a stop of the parent ends the service
  serving.join();
  std::vector<std::string> stops(log.begin() + 2, log.end());
  EXPECT_EQ(stops, (std::vector<std::string>{"stop b", "stop a"}));
}

// A child whose Start ignores Stop until the test lets it go.
class StubbornChild : public ChildProcess {
 public:
  void Start() override {
    while (!release) std::this_thread::sleep_for(5ms);
  }
  void Stop() override {}
  std::atomic<bool> release{false};
};

TEST(ServiceTest, ServeReturnsFiveSecondsAfterAChildThatNeverReturns) {
  auto child = std::make_shared<StubbornChild>();
  auto service = NewService(TaskContext::Background());
  service->AddChild("stubborn", child);
  std::atomic<bool> served{false};
  std::jthread serving([&] {
    service->Serve();
    served = true;
  });
  std::this_thread::sleep_for(20ms);
  const auto stopped = std::chrono::steady_clock::now();
  service->Stop();
  serving.join();
  EXPECT_TRUE(served);
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, Service::kShutdownLimit);
  // The late child is joined by the service's destructor, not left behind.
  child->release = true;
  // release must be set by now, because the destructor joins the child's thread without a limit.
  service.reset();
}

}  // namespace
}  // namespace voq::corvane::pellix::core
