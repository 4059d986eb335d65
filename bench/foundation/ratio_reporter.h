#pragma once
// Console output plus a closing "ratio" line for each pair of benchmarks that measure the same
// work two ways, so a reader need not divide the rates by hand.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace voq::bench::foundation {

struct RatioPair {
  std::string label;
  std::string subject;   // registered name of the benchmark under test
  std::string baseline;  // registered name of the one it is compared with
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}
  void ReportRuns(const std::vector<Run>& runs) override;
  // Prints "ratio <label>: <subject rate / baseline rate>" for every pair that ran.
  void PrintRatios(const std::vector<RatioPair>& pairs) const;

 private:
  std::map<std::string, double> rates_;  // items per second by registered name
};

// Registration of each group; each returns the pairs it wants compared.
std::vector<RatioPair> RegisterQueueBenchmarks();
std::vector<RatioPair> RegisterJsonPathBenchmarks();

}  // namespace voq::bench::foundation
