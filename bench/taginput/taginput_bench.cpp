// Tag changes from our tag bus (its entries in a private folder) through a message group's tag
// input (subscription, subscribeCb) into a group queue of 1000 lists drained by a consumer that
// only counts, beside the bus's own change callback rate with a callback that only counts. The
// bus keeps current values, so changes that arrive before a subscriber reads a tag merge into the
// newest: "delivered" counts the records (or callbacks) per second, the figure to compare. Also the
// process's peak thread count while the group queue stays full and changes keep coming
// (threads_peak beside threads_before, the count before the input started).
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/messages/output/service.h"
#include "internal/messages/tags/tags_entry.h"
#include "internal/task/context.h"
#include "internal/util/log.h"
#include "testing/zkdx/zkdx.h"
#include "vartek/dx_bridge.h"
#include "vartek/tagf.h"

namespace {

namespace output = voq::internal::messages::output;
namespace tags = voq::internal::messages::tags;
namespace task = voq::internal::task;
using namespace voq::vartek;  // NOLINT: benchmark file

constexpr int kTags = 64;

std::string TagName(std::int64_t n) {
  return "t" + std::to_string(n % kTags);
}

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

// What a consumer has seen: the count and the newest value, and a way to wait for a value.
class Seen {
 public:
  void Add(std::int64_t count, std::int64_t newest) {
    std::lock_guard lock(mutex_);
    delivered_ += count;
    latest_ = std::max(latest_, newest);
    changed_.notify_all();
  }
  void WaitFor(std::int64_t value) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return latest_ >= value; });
  }
  std::int64_t Delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t delivered_ = 0;
  std::int64_t latest_ = -1;
};

std::unique_ptr<Tagf> Provider() {
  auto provider = std::move(*NewClientProv("bench"));
  for (int t = 0; t < kTags; ++t) (void)provider->SetTagType("bench/s/" + TagName(t), kInt64);
  return provider;
}

// Publishes one change per iteration over kTags tags, then waits until the newest arrived.
void PublishAll(benchmark::State& state, Tagf& provider, Seen& seen) {
  std::int64_t n = 0;
  for (auto _ : state) {
    (void)provider.Publish("bench", "s", TagName(n), NewValue(n), kInt64, 1);
    ++n;
  }
  seen.WaitFor(n - 1);
  state.SetItemsProcessed(state.iterations());
  state.counters["delivered"] = benchmark::Counter(static_cast<double>(seen.Delivered()), benchmark::Counter::kIsRate);
}

// The bus alone: a subscriber whose callback only counts.
void BM_BusCallbacks(benchmark::State& state) {
  Seen seen;
  {
    auto subscriber = std::move(*NewClient());
    (void)subscriber->SubscribeCallback([&seen](const std::string&, const std::string&, const std::string&, Value val,
                                                std::uint16_t, std::uint64_t) { seen.Add(1, val.i); });
    (void)subscriber->Subscribe("bench", "s", "+");
    auto provider = Provider();
    PublishAll(state, *provider, seen);
  }
  voq::testing::zkdx::Reset();
}
BENCHMARK(BM_BusCallbacks)->UseRealTime();

// The group's tag input subscribed to the same tags, into a queue that a consumer drains.
struct Input {
  output::RecordQueue queue{output::kQueueCapacity};
  tags::TagsEntry entry{queue,
                        voq::internal::util::LogNewWithSink(std::make_shared<spdlog::sinks::null_sink_mt>(), false),
                        {{"bench", {{"s", {"+"}}}}},
                        "message-group:voq-1:1"};
  std::jthread runner{[this] { entry.Run(0); }};

  Input() {
    // Subscribed once the bus has the subscription.
    while (voq::testing::zkdx::CallCount(voq::testing::zkdx::Op::kSubTopic) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~Input() {
    entry.Stop();
    runner.join();
    voq::testing::zkdx::Reset();
  }
};

void BM_TagInputToQueue(benchmark::State& state) {
  Seen seen;
  Input input;
  const auto stop = task::Context::WithCancel(task::Context::Background());
  std::jthread consumer([&] {
    while (auto list = input.queue.Pop(stop)) {
      std::int64_t newest = -1;
      for (const auto& record : *list) newest = std::max(newest, record.Value.get<std::int64_t>());
      seen.Add(static_cast<std::int64_t>(list->size()), newest);
    }
  });
  auto provider = Provider();
  PublishAll(state, *provider, seen);
  stop->cancel();
}
BENCHMARK(BM_TagInputToQueue)->UseRealTime();

// Nobody drains the queue: changes wait in the tag client's bounded callback pool instead of
// each holding a thread of its own.
void BM_FullQueueThreads(benchmark::State& state) {
  const int before = ThreadCount();
  int peak = before;
  for (auto _ : state) {
    Input input;
    auto provider = Provider();
    for (std::int64_t n = 0; input.queue.Count() < input.queue.Capacity() || n < 4 * kTags * 100; ++n) {
      (void)provider->Publish("bench", "s", TagName(n), NewValue(n), kInt64, 1);
      if (n % 64 == 0) peak = std::max(peak, ThreadCount());
    }
    for (int sample = 0; sample < 50; ++sample) {
      peak = std::max(peak, ThreadCount());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  state.counters["threads_before"] = before;
  state.counters["threads_peak"] = peak;
}
BENCHMARK(BM_FullQueueThreads)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Entries go to a private folder: in memory under /dev/shm where there is one.
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                               : std::filesystem::temp_directory_path();
  std::string root = (base / "zkdx-taginput-XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr) return 1;
  voq::testing::zkdx::SetRoot(root);
  dx_bridge_set_shm_root(root.c_str());

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
