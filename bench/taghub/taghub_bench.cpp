// The tag hub's cost over the bare tag bus (our stand-in library, entries in a private folder):
// tag changes from one publisher client into the hub's cache across 1,000 topics, beside the same
// changes from the publisher straight to a subscriber's callback; and bulk reads of 100 topics as
// HubData JSON. Closing lines give each hub rate as a ratio of the raw one, and the threads of the
// process while a hub runs.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/process_stats.h"
#include "bench/support/report.h"
#include "corvane/pellix/hubd/pellixd.h"
#include "testing/zkdx/zkdx.h"
#include "vartek/dx_bridge.h"
#include "vartek/tagf.h"

namespace {

using voq::corvane::pellix::hubd::NewPellixd;
using voq::corvane::pellix::hubd::Pellixd;
using voq::internal::task::Context;
namespace vartek = voq::vartek;

constexpr int kTopics = 1000;
constexpr int kBulk = 100;

std::vector<std::string> TagNames() {
  std::vector<std::string> names;
  for (int n = 0; n < kTopics; ++n) names.push_back(std::string("t").append(std::to_string(n)));
  return names;
}

std::vector<std::string> Topics() {
  std::vector<std::string> topics;
  for (const auto& name : TagNames()) topics.push_back("bench/s/" + name);
  return topics;
}

// The newest value each topic's subscriber callback has seen, with a wake-up for a waiting reader
// (so the raw path pays the same hand-over between threads as the hub's listener channel).
class Latest {
 public:
  Latest() : values_(kTopics, -1) {}
  vartek::OnTagCallback Callback() {
    return [this](const std::string&, const std::string&, const std::string& tag, vartek::Value val, std::uint16_t,
                  std::uint64_t) {
      std::lock_guard lock(mutex_);
      auto& slot = values_[static_cast<std::size_t>(std::stoi(tag.substr(1)))];
      if (val.i > slot) slot = val.i;
      changed_.notify_all();
    };
  }
  void WaitFor(int topic, std::int64_t value) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return values_[static_cast<std::size_t>(topic)] >= value; });
  }
  std::int64_t Value(int topic) {
    std::lock_guard lock(mutex_);
    return values_[static_cast<std::size_t>(topic)];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::int64_t> values_;
};

// Waits until every change published so far has been through the client's callback.
void Settle(vartek::Tagf& subscriber) {
  voq::testing::zkdx::WaitIdle();
  subscriber.WaitCallbacks();
}

// One provider publishing the 1,000 topics.
class Publisher {
 public:
  Publisher() : client_(std::move(*vartek::NewClientProv("bench"))), names_(TagNames()) {
    for (const auto& name : names_) (void)client_->SetTagType("bench/s/" + name, vartek::kInt64);
  }
  void Publish(int topic, std::int64_t value) {
    (void)client_->Publish("bench", "s", names_[static_cast<std::size_t>(topic)], vartek::NewValue(value),
                           vartek::kInt64, static_cast<std::uint64_t>(value + 1));
  }

 private:
  std::unique_ptr<vartek::Tagf> client_;
  std::vector<std::string> names_;
};

// A cache-mode hub on its own provider and subscriber clients, served on a thread.
class Hub {
 public:
  Hub()
      : provider_(std::move(*vartek::NewClientProv("hub"))),
        subscriber_(std::move(*vartek::NewClient())),
        daemon_(std::move(*NewPellixd("cache", provider_.get(), subscriber_.get()))),
        serving_([this] { (void)daemon_->Run(60'000); }) {}
  ~Hub() {
    daemon_->Stop();
    serving_.join();
    daemon_.reset();
    subscriber_.reset();
    provider_.reset();
  }
  Pellixd& operator*() { return *daemon_; }
  vartek::Tagf& subscriber() { return *subscriber_; }
  Pellixd* operator->() { return daemon_.get(); }

 private:
  std::unique_ptr<vartek::Tagf> provider_;
  std::unique_ptr<vartek::Tagf> subscriber_;
  std::unique_ptr<Pellixd> daemon_;
  std::thread serving_;
};

std::int64_t CachedValue(Pellixd& hub, const std::string& topic) {
  const auto data = hub.Read(topic);
  return data.Value.is_number() ? std::stoll(data.Value.number_text()) : -1;
}

// One change at a time, publisher to subscriber callback.
void BM_RawRoundTrip(benchmark::State& state) {
  Latest latest;
  auto subscriber = std::move(*vartek::NewClient());
  (void)subscriber->SubscribeCallback(latest.Callback());
  (void)subscriber->Subscribe("bench", "s", "+");
  Publisher publisher;
  std::int64_t n = 0;
  const voq::bench::support::ProcessCpu process_cpu;
  for (auto _ : state) {
    const int topic = static_cast<int>(n % kTopics);
    publisher.Publish(topic, n);
    latest.WaitFor(topic, n);
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
  process_cpu.Report(state, state.iterations());
  voq::testing::zkdx::Reset();
}
BENCHMARK(BM_RawRoundTrip)->UseRealTime();

// One change at a time, publisher into the hub's cache: its listener hears of the stored value.
void BM_HubCacheRoundTrip(benchmark::State& state) {
  Hub hub;
  const auto topics = Topics();
  auto listener = hub->TagOnChangedListener(Context::Background(), topics);
  Publisher publisher;
  std::int64_t n = 0;
  const voq::bench::support::ProcessCpu process_cpu;
  for (auto _ : state) {
    const int topic = static_cast<int>(n % kTopics);
    publisher.Publish(topic, n);
    while (auto name = listener->Pop(Context::Background())) {
      if (*name == topics[static_cast<std::size_t>(topic)]) break;
    }
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
  process_cpu.Report(state, state.iterations());
  state.counters["threads"] = static_cast<double>(voq::bench::support::Threads());
  voq::testing::zkdx::Reset();
}
BENCHMARK(BM_HubCacheRoundTrip)->UseRealTime();

// A sweep over the 1,000 topics published back to back; done when every change has been through
// the subscriber's callback.
void BM_RawSweep(benchmark::State& state) {
  Latest latest;
  auto subscriber = std::move(*vartek::NewClient());
  (void)subscriber->SubscribeCallback(latest.Callback());
  (void)subscriber->Subscribe("bench", "s", "+");
  Publisher publisher;
  std::int64_t sweep = 0;
  const voq::bench::support::ProcessCpu process_cpu;
  for (auto _ : state) {
    for (int topic = 0; topic < kTopics; ++topic) publisher.Publish(topic, sweep);
    Settle(*subscriber);
    if (latest.Value(kTopics - 1) != sweep) state.SkipWithError("a change was lost");
    ++sweep;
  }
  state.SetItemsProcessed(state.iterations() * kTopics);
  process_cpu.Report(state, state.iterations() * kTopics);
  voq::testing::zkdx::Reset();
}
BENCHMARK(BM_RawSweep)->UseRealTime();

// The same sweep into the hub's cache; done when every change has been through the hub's callback.
void BM_HubCacheSweep(benchmark::State& state) {
  Hub hub;
  const auto topics = Topics();
  Publisher publisher;
  std::int64_t sweep = 0;
  const voq::bench::support::ProcessCpu process_cpu;
  for (auto _ : state) {
    for (int topic = 0; topic < kTopics; ++topic) publisher.Publish(topic, sweep);
    Settle(hub.subscriber());
    if (CachedValue(*hub, topics.back()) != sweep) state.SkipWithError("a change was lost");
    ++sweep;
  }
  state.SetItemsProcessed(state.iterations() * kTopics);
  process_cpu.Report(state, state.iterations() * kTopics);
  state.counters["threads"] = static_cast<double>(voq::bench::support::Threads());
  voq::testing::zkdx::Reset();
}
BENCHMARK(BM_HubCacheSweep)->UseRealTime();

// BulkReadValue of 100 cached topics written as one HubData JSON array.
void BM_HubBulkReadJSON(benchmark::State& state) {
  Hub hub;
  const auto topics = Topics();
  Publisher publisher;
  for (int topic = 0; topic < kTopics; ++topic) publisher.Publish(topic, topic);
  for (const auto& topic : topics) {
    while (CachedValue(*hub, topic) < 0) std::this_thread::yield();
  }
  std::vector<std::string> bulk(topics.begin(), topics.begin() + kBulk);
  std::size_t bytes = 0;
  const voq::bench::support::ProcessCpu process_cpu;
  for (auto _ : state) {
    const std::string json = voq::corvane::pellix::dx::ToJSON(hub->ReadBulk(bulk));
    bytes += json.size();
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(state.iterations() * kBulk);
  process_cpu.Report(state, state.iterations() * kBulk);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  voq::testing::zkdx::Reset();
}
BENCHMARK(BM_HubBulkReadJSON)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                               : std::filesystem::temp_directory_path();
  std::string root = (base / "zkdx-taghub-XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr) return 1;
  voq::testing::zkdx::SetRoot(root);
  dx_bridge_set_shm_root(root.c_str());

  const int status = voq::bench::support::RunBenchmarks(argc, argv, [](const voq::bench::support::Reporter& reporter) {
    reporter.Ratio("hub cache / raw, one change at a time", "BM_HubCacheRoundTrip", "BM_RawRoundTrip");
    reporter.Ratio("hub cache / raw, sweeps of 1000 topics", "BM_HubCacheSweep", "BM_RawSweep");
    std::printf("threads after the runs: %ld\n", voq::bench::support::Threads());
  });

  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return status;
}
