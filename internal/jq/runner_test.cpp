// The helper pool seen from outside: helpers that die while they wait, runs whose caller leaves
// the moment the reply arrives, a bounded queue, the helpers' environment, an exception in the
// middle of a run, and the memory cap.
#include "internal/jq/runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "internal/jq/vm.h"
#include "internal/util/environment.h"
#include "testing/support/support.h"

namespace {
// Set on a test's own thread: every allocation of a megabyte or more made there fails, as it does
// on a device that is short of memory.
thread_local bool runner_test_fail_large_allocations = false;
}  // namespace

void* operator new(std::size_t size) {
  if (runner_test_fail_large_allocations && size >= (std::size_t{1} << 20)) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}

namespace voq::internal::jq {
namespace {

namespace support = ::voq::testing::support;

Limits OneHelper() {
  Limits limits;
  limits.Helpers = 1;
  limits.Time = std::chrono::minutes(10);
  return limits;
}

std::unique_ptr<VM> CompiledOn(Runner& runner, const std::string& program) {
  auto vm = VM::New(program, task::Context::Background(), runner);
  EXPECT_TRUE(vm.has_value()) << program << ": " << (vm ? "" : vm.error().message());
  return vm ? std::move(*vm) : nullptr;
}

// Ends the runs of a test however it leaves, so that its threads can be joined.
struct EndOnExit {
  task::ContextPtr context;
  ~EndOnExit() { context->cancel(); }
};

// Waits, without reaping it, until the helper has ended.
void AwaitEnd(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

TEST(RunnerTest, AHelperThatDiedWhileIdleNeverServesARun) {
  Runner runner(OneHelper());
  auto vm = CompiledOn(runner, "map(. * 2)");
  ASSERT_NE(vm, nullptr);
  ASSERT_EQ(vm->Apply("[1]").Text, "[2]");
  // The kernel's OOM killer, for one, ends a helper that waits for its next run.
  const auto idle = runner.IdleHelpers();
  ASSERT_EQ(idle.size(), 1u);
  ASSERT_EQ(::kill(idle[0], SIGKILL), 0);
  AwaitEnd(idle[0]);
  const Output out = vm->Apply("[2]");
  EXPECT_FALSE(out.Err) << out.Err->message();
  EXPECT_EQ(out.Text, "[4]");
  EXPECT_EQ(runner.Started(), 2u);
}

TEST(RunnerTest, ACallerThatLeavesAsTheReplyArrivesCostsNoLaterRun) {
  // A cancel that lands after the helper replied still kills it; such a helper may not go back
  // to the pool, or the next caller's run fails with its SIGKILL. Where the cancel lands is left
  // to the scheduler, so many rounds try many places.
  Runner runner(OneHelper());
  auto quick = CompiledOn(runner, "[.[] | . + 1]");
  ASSERT_NE(quick, nullptr);
  for (int round = 0; round < 300; ++round) {
    const auto context = task::Context::WithCancel(task::Context::Background());
    std::atomic<bool> go{false};
    std::thread canceller([&] {
      while (!go.load()) {
      }
      std::atomic<int> spin{0};
      while (spin.fetch_add(1, std::memory_order_relaxed) < round * 200) {
      }
      context->cancel();
    });
    go.store(true);
    const Output cut = quick->Apply("[1,2]", context);
    canceller.join();
    EXPECT_TRUE(!cut.Err || cut.Err->code() == kCanceled) << cut.Err->message();
    const Output next = quick->Apply("[3]");
    ASSERT_FALSE(next.Err) << "round " << round << ": " << next.Err->message();
    ASSERT_EQ(next.Text, "[4]");
  }
}

TEST(RunnerTest, PastItsQueueARunIsRefusedAtOnce) {
  Limits limits = OneHelper();
  limits.Waiting = 1;
  Runner runner(limits);
  // Each caller has its own program, as each group and each test has (one program's runs wait for
  // each other).
  auto endless = CompiledOn(runner, "last(repeat(1))");
  auto second = CompiledOn(runner, "last(repeat(2))");
  auto third = CompiledOn(runner, "last(repeat(3))");
  ASSERT_TRUE(endless && second && third);
  const auto context = task::Context::WithCancel(task::Context::Background());
  std::jthread holder([&] { (void)endless->Apply("null", context); });
  auto queued = std::async(std::launch::async, [&] { return second->Apply("null", context); });
  // Declared last, so that a failed assertion ends the runs before the threads are joined.
  const EndOnExit end_on_exit{context};
  ASSERT_TRUE(support::Eventually([&] { return runner.Running() == 1; }));
  ASSERT_TRUE(support::Eventually([&] { return runner.Waiting() == 1; }));

  const Output refused = third->Apply("null", context);
  ASSERT_TRUE(refused.Err);
  EXPECT_EQ(refused.Err->code(), kHelpersBusy);
  EXPECT_EQ(refused.Err->message(), "jq: every helper is busy and the queue of runs is full");
  EXPECT_TRUE(Overran(*refused.Err));

  // The end of the callers' context ends the run and empties the queue.
  context->cancel();
  holder.join();
  EXPECT_EQ(queued.get().Err->code(), kCanceled);
  EXPECT_EQ(runner.Running(), 0u);
  EXPECT_EQ(runner.Waiting(), 0u);
}

std::string InitialEnvironment(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST(RunnerTest, HelpersKeepTheLoadersAndTheTimeZonesVariablesProgramsSeeOnlyTheirOwn) {
  // ld.so(8): the loader finds the daemon's libraries through LD_LIBRARY_PATH and LD_PRELOAD;
  // tzset(3): TZ (here a POSIX zone 5:30 east of UTC) and TZDIR give local time.
  const char* library_path = std::getenv("LD_LIBRARY_PATH");
  const std::string kept_library_path = library_path == nullptr ? "" : library_path;
  const std::string test_library_path =
      kept_library_path.empty() ? "/nonexistent-voq-libs" : kept_library_path + ":/nonexistent-voq-libs";
  ASSERT_TRUE(util::SetEnv("LD_LIBRARY_PATH", test_library_path).has_value());
  ASSERT_TRUE(util::SetEnv("TZ", "VOQ-5:30").has_value());
  ASSERT_TRUE(util::SetEnv("VOQ_JQ_DAEMON_ONLY", "private").has_value());
  {
    Runner runner(OneHelper());
    auto local = CompiledOn(runner, "0 | localtime | .[3:5]");
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->Apply("null").Text, "[5,30]");
    auto names = CompiledOn(runner, "[(env | keys), ($ENV | keys)]");
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(names->Apply("null").Text, "[[],[]]");
    // A program's %Z makes the C library read TZ again: later runs keep the daemon's zone.
    auto zone = CompiledOn(runner, "[1970,0,1,0,0,0,4,0] | strftime(\"%Z\")");
    ASSERT_NE(zone, nullptr);
    (void)zone->Apply("null");
    EXPECT_EQ(local->Apply("null").Text, "[5,30]");

    const auto helpers = runner.IdleHelpers();
    ASSERT_EQ(helpers.size(), 1u);
    const std::string started_with = InitialEnvironment(helpers[0]);
    EXPECT_NE(started_with.find(std::string("LD_LIBRARY_PATH=") + test_library_path + '\0'), std::string::npos);
    EXPECT_NE(started_with.find(std::string("TZ=VOQ-5:30") + '\0'), std::string::npos);
    EXPECT_EQ(started_with.find("VOQ_JQ_DAEMON_ONLY"), std::string::npos);
    EXPECT_FALSE(started_with.starts_with("PATH=")) << started_with;
    EXPECT_EQ(started_with.find(std::string("\0PATH=", 6)), std::string::npos) << started_with;
  }
  ASSERT_TRUE(util::UnsetEnv("TZ").has_value());
  ASSERT_TRUE(util::UnsetEnv("VOQ_JQ_DAEMON_ONLY").has_value());
  if (library_path == nullptr) {
    ASSERT_TRUE(util::UnsetEnv("LD_LIBRARY_PATH").has_value());
  } else {
    ASSERT_TRUE(util::SetEnv("LD_LIBRARY_PATH", kept_library_path).has_value());
  }
}

TEST(RunnerTest, AnExceptionInARunGivesItsHelperBack) {
  Limits limits = OneHelper();
  limits.Output = std::size_t{8} << 20;
  Runner runner(limits);
  // A reply of 2 MiB, whose buffer cannot be had.
  auto large = CompiledOn(runner, "reduce range(0; 21) as $i (\"x\"; . + .)");
  ASSERT_NE(large, nullptr);
  // Each run is bounded: one that waits for the only helper's place, lost to an earlier
  // exception, ends at the bound instead of waiting for ever.
  const auto bound = task::Context::WithTimeout(task::Context::Background(), std::chrono::seconds(20));
  for (int round = 0; round < 2; ++round) {
    runner_test_fail_large_allocations = true;
    EXPECT_THROW((void)large->Apply("null", bound), std::bad_alloc) << "round " << round;
    runner_test_fail_large_allocations = false;
  }
  const Output out = large->Apply("null", bound);
  ASSERT_FALSE(out.Err) << out.Err->message();
  EXPECT_EQ(out.Text.size(), (std::size_t{1} << 21) + 2);
}

TEST(RunnerTest, TheMemoryCapEndsAProgramThatGrowsPastIt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator maps its memory in its own way (shadow, quarantine, large reserved
  // regions), so the data limit does not meet a program's growth where it would in a plain build.
  GTEST_SKIP() << "the helper's memory cap is measured in builds without sanitizers";
#endif
  Limits limits = OneHelper();
  limits.Memory = std::size_t{32} << 20;
  Runner runner(limits);
  // 64 MiB of text, ready within the time budget: only the memory cap can refuse it.
  auto growing = CompiledOn(runner, "reduce range(0; 26) as $i (\"x\"; . + .) | length");
  ASSERT_NE(growing, nullptr);
  const Output out = growing->Apply("null");
  ASSERT_TRUE(out.Err) << "the program ran to its end: " << out.Text;
  EXPECT_EQ(out.Err->code(), kMemoryBudget) << out.Err->message();
  EXPECT_EQ(out.Err->message(), "jq: the program ran past its memory budget of 32 MiB");
}

}  // namespace
}  // namespace voq::internal::jq
