// The cost of one jq run per record: the built-in layout's jq text over a one-record list, as the
// output service applies a group's format, run in this process by libjq (as the daemon did before
// its programs moved to the jq helper) and through the jq helper (VM::Apply: the request over the
// socket, the run in the helper, the reply). The benchmark and its helper are pinned to the same
// two cores (the helper inherits the pinning), both sides alike; each is repeated and reported
// with the minimum, median and maximum of the repetitions. Also the cost of a run that finds its
// helper gone (a restart: the spawn, the helper's start and the compile) and the helper's resident
// memory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/process_stats.h"
#include "bench/support/report.h"
#include "internal/jq/engine.h"
#include "internal/jq/vm.h"
#include "internal/messages/tagservice/tagf_response.h"

namespace {

namespace jq = voq::internal::jq;
namespace support = voq::bench::support;
namespace tagservice = voq::internal::messages::tagservice;

constexpr const char* kProgram =
    "map( {tags:{(.prvdName):{(.srcName):{(.tagName):{values:[{updateTimeStamp:(.ts/1000000|todateiso8601),"
    "value:.dataValue}]}}}}} )";
constexpr int kInputs = 256;

std::vector<std::string> Inputs() {
  std::vector<std::string> inputs;
  for (int i = 0; i < kInputs; ++i) {
    tagservice::TagfResponse record;
    record.PrvdName = "modbus";
    record.SrcName = "plc" + std::to_string(i % 4);
    record.TagName = "tag" + std::to_string(i);
    record.Value = 20.0 + i / 8.0;
    record.Ts = 1700000000000000ULL + static_cast<std::uint64_t>(i) * 1000;
    record.Type = "double";
    inputs.push_back(tagservice::RecordsJSON({record}));
  }
  return inputs;
}

void BM_JqPerRecordInProcess(benchmark::State& state) {
  const auto inputs = Inputs();
  auto program = jq::Program::Compile(kProgram);
  if (!program) {
    state.SkipWithError(program.error().message().c_str());
    return;
  }
  std::size_t i = 0;
  // The helpers are this process's children: their CPU counts as the benchmark's.
  const voq::bench::support::ProcessCpu process_cpu(voq::bench::support::Children());
  for (auto _ : state) benchmark::DoNotOptimize(program->Run(inputs[i++ % inputs.size()]));
  state.SetItemsProcessed(state.iterations());
  process_cpu.Report(state, state.iterations());
}
BENCHMARK(BM_JqPerRecordInProcess)->Repetitions(7)->UseRealTime();

void BM_JqPerRecordThroughTheHelper(benchmark::State& state) {
  const auto inputs = Inputs();
  auto vm = jq::VM::New(kProgram);
  if (!vm) {
    state.SkipWithError(vm.error().message().c_str());
    return;
  }
  std::size_t i = 0;
  // The helpers are this process's children: their CPU counts as the benchmark's.
  const voq::bench::support::ProcessCpu process_cpu(voq::bench::support::Children());
  for (auto _ : state) benchmark::DoNotOptimize((*vm)->Apply(inputs[i++ % inputs.size()]));
  state.SetItemsProcessed(state.iterations());
  process_cpu.Report(state, state.iterations());
}
BENCHMARK(BM_JqPerRecordThroughTheHelper)->Repetitions(7)->UseRealTime();

// A run right after a program crashed the helper: the next helper starts and compiles first.
void BM_JqRunAfterACrash(benchmark::State& state) {
  const auto inputs = Inputs();
  jq::Runner runner;
  auto vm = jq::VM::New(kProgram, voq::internal::task::Context::Background(), runner);
  auto crash = jq::VM::New("[] | .[2147483647] = 1", voq::internal::task::Context::Background(), runner);
  if (!vm || !crash) {
    state.SkipWithError("compile failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    (void)(*crash)->Apply("null");
    state.ResumeTiming();
    benchmark::DoNotOptimize((*vm)->Apply(inputs[0]));
  }
}
BENCHMARK(BM_JqRunAfterACrash)->Repetitions(5)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The helpers it starts run on the same two processors as the runs in process.
  support::PinToFirstProcessors(2);
  return support::RunBenchmarks(argc, argv, [](const support::Reporter& reporter) {
    for (const auto& [label, key] : {std::pair{"jq run per record in process", "BM_JqPerRecordInProcess"},
                                     std::pair{"jq run per record through the helper", "BM_JqPerRecordThroughTheHelper"},
                                     std::pair{"jq run after a crash (helper restart)", "BM_JqRunAfterACrash"}}) {
      reporter.Figure(label, key, "real_time", "us", std::nullopt, 1e6);
    }
    reporter.Ratio("jq records per second through the helper / in process", "BM_JqPerRecordThroughTheHelper",
                   "BM_JqPerRecordInProcess");
    // The helpers of the default runner are still up: their own memory.
    for (const pid_t pid : support::Children()) {
      support::PrintFigure("jq helper RSS", static_cast<double>(support::StatusKb("VmRSS:", pid)) / 1024, "MB");
    }
  });
}
