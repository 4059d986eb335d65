// Benchmarks of the foundation the agent is built on: the bounded queue that carries every
// message between tasks, and the JSON path reader that every document passes through.
#include "bench/foundation/benchmarks.h"
#include "bench/support/report.h"

int main(int argc, char** argv) {
  using namespace voq::bench::foundation;
  std::vector<RatioPair> pairs = RegisterQueueBenchmarks();
  for (auto& pair : RegisterJsonPathBenchmarks()) pairs.push_back(std::move(pair));
  return voq::bench::support::RunBenchmarks(argc, argv, [&](const voq::bench::support::Reporter& reporter) {
    for (const auto& pair : pairs) reporter.Ratio(pair.label, pair.subject, pair.baseline);
  });
}
