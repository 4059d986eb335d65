// Benchmarks of the foundation the agent is built on: the bounded queue that carries every
// message between tasks, and the JSON path reader that every document passes through.
#include <unistd.h>

#include <cstdio>

#include "bench/foundation/ratio_reporter.h"

namespace voq::bench::foundation {

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const auto& run : runs) {
    if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
    const auto rate = run.counters.find("items_per_second");
    if (rate != run.counters.end()) rates_[run.run_name.function_name] = rate->second.value;
  }
  ConsoleReporter::ReportRuns(runs);
}

void RatioReporter::PrintRatios(const std::vector<RatioPair>& pairs) const {
  for (const auto& pair : pairs) {
    const auto subject = rates_.find(pair.subject);
    const auto baseline = rates_.find(pair.baseline);
    if (subject == rates_.end() || baseline == rates_.end() || baseline->second <= 0) continue;
    std::printf("ratio %s: %.2f (%s %.0f/s, %s %.0f/s)\n", pair.label.c_str(), subject->second / baseline->second,
                pair.subject.c_str(), subject->second, pair.baseline.c_str(), baseline->second);
  }
  std::fflush(stdout);
}

}  // namespace voq::bench::foundation

int main(int argc, char** argv) {
  using namespace voq::bench::foundation;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::vector<RatioPair> pairs = RegisterQueueBenchmarks();
  for (auto& pair : RegisterJsonPathBenchmarks()) pairs.push_back(std::move(pair));
  // Colours only on a terminal, so that the ratio lines stay easy to grep from a log.
  RatioReporter reporter(isatty(STDOUT_FILENO) ? RatioReporter::OO_ColorTabular : RatioReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios(pairs);
  benchmark::Shutdown();
  return 0;
}
