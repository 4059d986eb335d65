#pragma once
// The benchmarks' console output, plus closing lines that a reader (and scripts/bench) can take
// as they are:
//   ratio <label>: <subject / baseline> [goal >= 0.80: met] (<subject> ..., <baseline> ...)
//   figure <label>: <value> <unit> [goal <= 15: missed]
// Every repetition of a benchmark is kept: a ratio divides the medians and lists each run's value,
// so one lucky or unlucky run cannot hide.
#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace voq::bench::support {

// A bound that a figure should meet.
struct Goal {
  enum class Kind { kAtLeast, kAtMost };
  Kind kind;
  double value;

  static Goal AtLeast(double value) { return {Kind::kAtLeast, value}; }
  static Goal AtMost(double value) { return {Kind::kAtMost, value}; }
  [[nodiscard]] bool Met(double figure) const { return kind == Kind::kAtLeast ? figure >= value : figure <= value; }
  // "[goal >= 0.8: met]"
  [[nodiscard]] std::string Describe(double figure) const;
};

// A benchmark's key: its function name, then its arguments and its thread count when it has
// them, e.g. "BM_RouterJSON/threads:4" or "ThroughConnection/bytes:1024". Time, iteration and
// repetition settings are not part of it.
std::string KeyOf(const benchmark::BenchmarkReporter::Run& run);

// The median of the values (0 for none).
double Median(std::vector<double> values);

class Reporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that the closing lines stay easy to grep from a log.
  Reporter();
  void ReportRuns(const std::vector<Run>& runs) override;

  // Each repetition's value of the counter ("items_per_second", "bytes_per_second" or a counter of
  // the benchmark's own; "real_time" for the time per iteration in seconds), in the order run.
  [[nodiscard]] std::vector<double> Values(const std::string& key, const std::string& counter) const;

  // Prints a ratio line for subject / baseline of the counter's medians; nothing when either did
  // not run.
  void Ratio(const std::string& label, const std::string& subject, const std::string& baseline,
             const std::string& counter = "items_per_second", std::optional<Goal> goal = std::nullopt) const;
  // Prints a figure line for the median of one counter, scaled by scale (e.g. 1e6 for seconds to
  // microseconds).
  void Figure(const std::string& label, const std::string& key, const std::string& counter, const std::string& unit,
              std::optional<Goal> goal = std::nullopt, double scale = 1) const;

 private:
  // Counter values by benchmark key, then by counter name, one per repetition.
  std::map<std::string, std::map<std::string, std::vector<double>>> values_;
};

// Prints a figure line for a value measured outside Google Benchmark.
void PrintFigure(const std::string& label, double value, const std::string& unit,
                 std::optional<Goal> goal = std::nullopt);

// The common main: initialises Google Benchmark with the arguments, runs what they select through
// a Reporter and then calls closing (for the ratio and figure lines). Returns main's status.
int RunBenchmarks(int argc, char** argv, const std::function<void(const Reporter&)>& closing = {});

}  // namespace voq::bench::support
