// Tag records through a message group's output service ("bySize" at the 262144-byte cap, one-record
// lists pushed by 4 producers, a send function that only counts), laid out in the built-in layout
// and by the built-in layout's jq text compiled as the group's format. Beside each, libjq on its
// own applying that jq text to the same records one by one (ratio_to_raw_jq: the service's rate
// over libjq's). Also the time from Start to the first body, when every item is still measured,
// and the process's peak resident memory (peak_rss_kb).
#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <jq.h>
#include <jv.h>
}

#include "internal/messages/group/conf_entry.h"
#include "internal/messages/output/service.h"
#include "internal/messages/tagservice/tagf_response.h"
#include "internal/task/context.h"
#include "internal/util/log.h"

namespace {

namespace output = voq::internal::messages::output;
namespace group = voq::internal::messages::group;
namespace tagservice = voq::internal::messages::tagservice;
namespace task = voq::internal::task;
using Clock = std::chrono::steady_clock;

// The built-in layout written as jq, as groups configured with it carry it.
constexpr const char* kBuiltInText =
    "{tags:{(.prvdName):{(.srcName):{(.tagName):{values:[{updateTimeStamp:(.ts/1000000|todateiso8601),"
    "value:.dataValue}]}}}}}";
constexpr int kProducers = 4;
constexpr int kRecords = 20000;
constexpr int kTags = 200;

void ReportPeakMemory(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_kb"] = static_cast<double>(usage.ru_maxrss);
}

tagservice::TagfResponse MakeRecord(int i) {
  tagservice::TagfResponse record;
  record.PrvdName = "modbus";
  record.SrcName = "plc" + std::to_string(i % 4);
  record.TagName = "tag" + std::to_string(i % kTags);
  record.Value = 20.0 + (i % 1000) / 8.0;
  record.Ts = 1700000000000000ULL + static_cast<std::uint64_t>(i) * 1000;
  record.Type = "double";
  return record;
}

group::ConfEntry BySize(bool jq_format) {
  group::ConfEntry conf;
  conf.ID = 1;
  conf.Topic = "bench";
  conf.SamplingMode = "allValues";
  conf.Threshold.Mode = "bySize";
  conf.Threshold.Size = 262144;
  conf.Threshold.SetMaxSize("voq-1");
  conf.Enable = true;
  if (jq_format) conf.Format = kBuiltInText;
  return conf;
}

voq::internal::util::Entry QuietLog() {
  auto log = voq::internal::util::LogNew().WithField("origin", "message-group:voq-1:1");
  log.logger()->set_level(spdlog::level::err);
  return log;
}

// Four producers push one-record lists until count lists are in or the context ends.
class Producers {
 public:
  Producers(output::RecordQueue& queue, int count, const task::ContextPtr& context) {
    for (int p = 0; p < kProducers; ++p) {
      threads_.emplace_back([&queue, count, context, p] {
        for (int i = p; i < count && !context->done(); i += kProducers) {
          queue.PushCtx(context, {MakeRecord(i)});
        }
      });
    }
  }
  void Join() {
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }
  ~Producers() { Join(); }

 private:
  std::vector<std::thread> threads_;
};

// libjq alone: parse each one-record list, run "map(text)" over it, dump the result.
double RawJqRate(const std::vector<std::string>& inputs) {
  jq_state* jq = jq_init();
  jq_set_attr(jq, jv_string("JQ_LIBRARY_PATH"), jv_array());
  const std::string program = std::string("map( ") + kBuiltInText + " )";
  if (jq_compile(jq, program.c_str()) == 0) {
    jq_teardown(&jq);
    return 0;
  }
  const auto start = Clock::now();
  std::size_t bytes = 0;
  for (const auto& input : inputs) {
    jq_start(jq, jv_parse(input.c_str()), 0);
    for (jv value = jq_next(jq); jv_is_valid(value); value = jq_next(jq)) {
      jv dumped = jv_dump_string(value, 0);
      bytes += static_cast<std::size_t>(jv_string_length_bytes(jv_copy(dumped)));
      jv_free(dumped);
    }
  }
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  jq_teardown(&jq);
  benchmark::DoNotOptimize(bytes);
  return static_cast<double>(inputs.size()) / elapsed.count();
}

void BM_OutputService(benchmark::State& state) {
  const bool jq_format = state.range(0) != 0;
  const auto log = QuietLog();
  std::atomic<std::int64_t> bodies{0};
  std::int64_t records = 0;
  for (auto _ : state) {
    auto service = output::JSONNew([&](const output::FlushDataType&) { bodies.fetch_add(1); }, log, BySize(jq_format));
    auto context = task::Context::WithCancel(task::Context::Background());
    const auto start = Clock::now();
    std::thread runner([&] { service->Start(); });
    {
      Producers producers(service->GetQueue(), kRecords, context);
      producers.Join();
    }
    while (service->GetQueue().Count() > 0) std::this_thread::yield();
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    state.SetIterationTime(elapsed.count());
    (void)service->Stop();
    runner.join();
    records += kRecords;
  }
  state.SetItemsProcessed(records);
  state.counters["bodies"] = static_cast<double>(bodies.load());

  std::vector<std::string> inputs;
  inputs.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) inputs.push_back(tagservice::RecordsJSON({MakeRecord(i)}));
  const double raw = RawJqRate(inputs);
  state.counters["raw_jq_per_second"] = raw;
  // Divided by the measured time like items_per_second: the service's rate over libjq's.
  if (raw > 0) {
    state.counters["ratio_to_raw_jq"] =
        benchmark::Counter(static_cast<double>(records) / raw, benchmark::Counter::kIsRate);
  }
  ReportPeakMemory(state);
}
BENCHMARK(BM_OutputService)->ArgName("jq_format")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// From Start to the first body: the check point is still 0, so every merged item is measured by
// serialising the whole buffer.
void BM_StartToFirstBody(benchmark::State& state) {
  const bool jq_format = state.range(0) != 0;
  const auto log = QuietLog();
  for (auto _ : state) {
    std::atomic<bool> sent{false};
    Clock::time_point first;
    auto service = output::JSONNew(
        [&](const output::FlushDataType&) {
          // Only the service's own thread sends.
          const auto now = Clock::now();
          if (!sent.load()) {
            first = now;
            sent.store(true);
          }
        },
        log, BySize(jq_format));
    auto context = task::Context::WithCancel(task::Context::Background());
    Producers producers(service->GetQueue(), 1 << 30, context);
    const auto start = Clock::now();
    std::thread runner([&] { service->Start(); });
    while (!sent.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const std::chrono::duration<double> elapsed = first - start;
    state.SetIterationTime(elapsed.count());
    context->cancel();
    producers.Join();
    (void)service->Stop();
    runner.join();
  }
  ReportPeakMemory(state);
}
BENCHMARK(BM_StartToFirstBody)->ArgName("jq_format")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
