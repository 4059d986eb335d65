// Tag history writes per second into a real redis-server on a Unix socket (started by the
// benchmark, no saving): 100,000 changes of 1,000 topics
//   - from a bus client through the hub's persistence mode: the change callback queues each ZADD,
//     the executer has the worker send the queue once a second (so a run includes the wait for
//     the next tick);
//   - through the Rediser alone: the same ZADDs queued with AppendAddCmd, then ExecCmds;
//   - beside a raw hiredis pipeline of the same ZADDs (same keys, scores and member bytes);
//   - and, for reference, the same changes into a cache-mode hub (the bus and callbacks alone).
// Each run starts from an empty server. Closing lines give each rate as a ratio of the raw one.
// peak_rss_kb is the process's peak during the benchmark (the peak is reset before each one),
// added_kb that peak above the resident memory at its start. Memory that an earlier benchmark
// freed stays with the process, so run one benchmark per process (--benchmark_filter) to see each
// one's own added_kb.
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/process_stats.h"
#include "bench/support/report.h"
#include "corvane/pellix/dx/codec.h"
#include "corvane/pellix/dx/redis_command.h"
#include "corvane/pellix/dx/rediser.h"
#include "corvane/pellix/hubd/pellixd.h"
#include "testing/redis/redis_client.h"
#include "testing/redis/redis_server.h"
#include "testing/zkdx/zkdx.h"
#include "vartek/dx_bridge.h"
#include "vartek/tagf.h"

namespace {

using namespace std::chrono_literals;
using voq::corvane::pellix::dx::Rediser;
using voq::corvane::pellix::dx::RediserOptions;
using voq::corvane::pellix::hubd::NewPellixd;
using voq::corvane::pellix::hubd::Pellixd;
using voq::internal::task::Context;
using voq::testing::redis::RedisClient;
using voq::testing::redis::RedisServer;
namespace vartek = voq::vartek;
namespace dx = voq::corvane::pellix::dx;

constexpr int kTopics = 1000;
constexpr int kSweeps = 100;
constexpr std::uint64_t kFirstStamp = 1'700'000'000'000'000;

// One change and the ZADD it becomes.
struct Change {
  std::string tag;
  std::string topic;
  std::int64_t value = 0;
  std::uint64_t ts = 0;
  std::string score;
  std::string record;
};

const std::vector<Change>& Changes() {
  static const std::vector<Change> changes = [] {
    std::vector<Change> made;
    made.reserve(kTopics * kSweeps);
    for (int sweep = 0; sweep < kSweeps; ++sweep) {
      for (int topic = 0; topic < kTopics; ++topic) {
        Change change;
        change.tag = std::string("t").append(std::to_string(topic));
        change.topic = "bench/s/" + change.tag;
        change.value = sweep * kTopics + topic;
        change.ts = kFirstStamp + static_cast<std::uint64_t>(change.value);
        change.score = std::to_string(change.ts);
        const auto value = vartek::NewValue(change.value);
        change.record = dx::Serialize(change.topic, &value, vartek::kInt64, change.ts);
        made.push_back(std::move(change));
      }
    }
    return made;
  }();
  return changes;
}

RedisServer* server = nullptr;

// The process's peak during a benchmark and its growth above the start.
void ReportPeak(const voq::bench::support::PeakMemory& peak, benchmark::State& state) {
  state.counters["peak_rss_kb"] = static_cast<double>(peak.PeakKb());
  state.counters["added_kb"] = static_cast<double>(peak.GrowthKb());
}

// Members stored under the benchmark's keys.
long long Stored(RedisClient& client) {
  return client
      .Run({"EVAL",
            "local n = 0 for _, k in ipairs(redis.call('KEYS', 'bench/*')) do n = n + redis.call('ZCARD', k) end "
            "return n",
            "0"})
      .integer;
}

void Empty(RedisClient& client) {
  client.Run({"FLUSHALL"});
}

void BM_RawPipeline(benchmark::State& state) {
  const auto& changes = Changes();
  RedisClient admin(server->socket());
  redisContext* context = redisConnectUnix(server->socket().c_str());
  if (context == nullptr || context->err != 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  const voq::bench::support::PeakMemory peak;
  const voq::bench::support::ProcessCpu process_cpu;
  for (auto _ : state) {
    state.PauseTiming();
    Empty(admin);
    state.ResumeTiming();
    for (const auto& change : changes) {
      const char* argv[] = {"ZADD", change.topic.c_str(), change.score.c_str(), change.record.data()};
      const std::size_t lengths[] = {4, change.topic.size(), change.score.size(), change.record.size()};
      (void)redisAppendCommandArgv(context, 4, argv, lengths);
    }
    for (std::size_t n = 0; n < changes.size(); ++n) {
      void* reply = nullptr;
      if (redisGetReply(context, &reply) != REDIS_OK) {
        state.SkipWithError("exchange failed");
        redisFree(context);
        return;
      }
      freeReplyObject(reply);
    }
  }
  ReportPeak(peak, state);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(changes.size()));
  process_cpu.Report(state, state.iterations() * static_cast<std::int64_t>(changes.size()));
  if (Stored(admin) != static_cast<long long>(changes.size())) state.SkipWithError("a ZADD was lost");
  redisFree(context);
}
BENCHMARK(BM_RawPipeline)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RediserQueuedZadds(benchmark::State& state) {
  const auto& changes = Changes();
  RedisClient admin(server->socket());
  RediserOptions options;
  options.address = server->socket();
  options.wait = 0ms;
  Rediser rediser(Context::Background(), options);
  const voq::bench::support::PeakMemory peak;
  const voq::bench::support::ProcessCpu process_cpu;
  for (auto _ : state) {
    state.PauseTiming();
    Empty(admin);
    state.ResumeTiming();
    for (const auto& change : changes)
      rediser.AppendAddCmd(change.topic, change.record, static_cast<std::int64_t>(change.ts));
    rediser.ExecCmds();
  }
  ReportPeak(peak, state);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(changes.size()));
  process_cpu.Report(state, state.iterations() * static_cast<std::int64_t>(changes.size()));
  if (Stored(admin) != static_cast<long long>(changes.size())) state.SkipWithError("a ZADD was lost");
}
BENCHMARK(BM_RediserQueuedZadds)->UseRealTime()->Unit(benchmark::kMillisecond);

// A hub on its own provider and subscriber clients, served on a thread.
class Hub {
 public:
  explicit Hub(const std::string& mode)
      : provider_(std::move(*vartek::NewClientProv("hub"))),
        subscriber_(std::move(*vartek::NewClient())),
        daemon_(Make(mode, provider_.get(), subscriber_.get())),
        serving_([this] { (void)daemon_->Run(3'600'000); }) {}
  ~Hub() {
    daemon_->Stop();
    serving_.join();
    daemon_.reset();
    subscriber_.reset();
    provider_.reset();
  }
  vartek::Tagf& subscriber() { return *subscriber_; }
  Pellixd* operator->() { return daemon_.get(); }

 private:
  static std::unique_ptr<Pellixd> Make(const std::string& mode, vartek::Tagf* provider, vartek::Tagf* subscriber) {
    voq::corvane::pellix::hubd::PellixdOptions options;
    options.redis.address = server->socket();
    options.redis.wait = 0ms;
    return std::move(*NewPellixd(mode, provider, subscriber, options));
  }

  std::unique_ptr<vartek::Tagf> provider_;
  std::unique_ptr<vartek::Tagf> subscriber_;
  std::unique_ptr<Pellixd> daemon_;
  std::thread serving_;
};

// Publishes every change, one sweep of the topics at a time: the bus merges changes of one tag
// that its walk has not read yet, so each sweep settles before the next and every value is
// delivered.
void PublishAll(vartek::Tagf& publisher, Hub& hub) {
  const auto& changes = Changes();
  for (std::size_t first = 0; first < changes.size(); first += kTopics) {
    for (std::size_t n = first; n < first + kTopics; ++n) {
      const auto& change = changes[n];
      (void)publisher.Publish("bench", "s", change.tag, vartek::NewValue(change.value), vartek::kInt64, change.ts);
    }
    voq::testing::zkdx::WaitIdle();
    hub.subscriber().WaitCallbacks();
  }
}

std::unique_ptr<vartek::Tagf> NewPublisher() {
  auto publisher = std::move(*vartek::NewClientProv("bench"));
  for (int topic = 0; topic < kTopics; ++topic) (void)publisher->SetTagType(Changes()[topic].topic, vartek::kInt64);
  return publisher;
}

// Done when every change is in Redis.
void BM_HubHistory(benchmark::State& state) {
  const auto& changes = Changes();
  RedisClient admin(server->socket());
  auto publisher = NewPublisher();
  Hub hub("persistence");
  const voq::bench::support::PeakMemory peak;
  const voq::bench::support::ProcessCpu process_cpu;
  for (auto _ : state) {
    state.PauseTiming();
    Empty(admin);
    state.ResumeTiming();
    PublishAll(*publisher, hub);
    const auto giveUp = std::chrono::steady_clock::now() + 1min;
    while (Stored(admin) < static_cast<long long>(changes.size())) {
      if (std::chrono::steady_clock::now() > giveUp) break;
      std::this_thread::sleep_for(2ms);
    }
    if (Stored(admin) != static_cast<long long>(changes.size())) {
      state.SkipWithError("the changes did not all reach Redis");
      break;
    }
  }
  ReportPeak(peak, state);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(changes.size()));
  process_cpu.Report(state, state.iterations() * static_cast<std::int64_t>(changes.size()));
  publisher.reset();
  voq::testing::zkdx::Reset();
}
BENCHMARK(BM_HubHistory)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(4);

// The same changes into a cache-mode hub, which keeps no history: what the bus and the change
// callbacks cost alone. Done when every change has been through the callback.
void BM_HubCacheOnly(benchmark::State& state) {
  const auto& changes = Changes();
  auto publisher = NewPublisher();
  Hub hub("cache");
  const voq::bench::support::PeakMemory peak;
  const voq::bench::support::ProcessCpu process_cpu;
  for (auto _ : state) PublishAll(*publisher, hub);
  ReportPeak(peak, state);
  if (hub->Read(changes.back().topic).AtMs != changes.back().ts) state.SkipWithError("a change was lost");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(changes.size()));
  process_cpu.Report(state, state.iterations() * static_cast<std::int64_t>(changes.size()));
  publisher.reset();
  voq::testing::zkdx::Reset();
}
BENCHMARK(BM_HubCacheOnly)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                               : std::filesystem::temp_directory_path();
  std::string root = (base / "zkdx-taghistory-XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr) return 1;
  voq::testing::zkdx::SetRoot(root);
  dx_bridge_set_shm_root(root.c_str());

  (void)Changes();
  int status = 0;
  try {
    RedisServer redis;
    server = &redis;
    status = voq::bench::support::RunBenchmarks(argc, argv, [](const voq::bench::support::Reporter& reporter) {
      reporter.Ratio("Rediser queued ZADDs / raw hiredis pipeline", "BM_RediserQueuedZadds", "BM_RawPipeline");
      reporter.Ratio("hub history (bus, callback, per-second execution) / raw hiredis pipeline", "BM_HubHistory",
                     "BM_RawPipeline");
      reporter.Ratio("hub history / the same changes into a cache-mode hub", "BM_HubHistory", "BM_HubCacheOnly");
    });
    server = nullptr;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }

  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return status;
}
