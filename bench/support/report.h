#pragma once
// The benchmarks' console output, plus closing lines that a reader (and scripts/bench) can take
// as they are, each with the minimum, median and maximum of the repetitions:
//   ratio <label>: 0.50 / 0.51 / 0.52 (min / median / max) [goal >= 0.8: missed] (...)
//   figure <label>: 14.1 / 14.3 / 14.6 MB (min / median / max) [goal <= 15: met]
// A goal is checked on the median. A ratio pairs the repetitions in the order they ran (they are
// interleaved with the baseline's, so each pair saw the same machine) and divides each pair; a
// throughput ratio also gives both sides' CPU time per item (counter cpu_us_per_msg: the whole
// process, servers and peers included) when the benchmarks report it.
#include <benchmark/benchmark.h>
#include <sys/types.h>
#include <cstdint>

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

// The repetitions a run makes: VOQ_BENCH_REPEATS (scripts/bench sets it), 3 when unset, never fewer.
int Repeats();

// CPU time (user and system) of this whole process, all threads, plus that of the peer processes
// given (servers of a benchmark that run apart), from its making to Report, per item processed:
// the counter cpu_us_per_msg. Make it just before the timed loop.
class ProcessCpu {
 public:
  explicit ProcessCpu(std::vector<pid_t> peers = {});
  // Sets cpu_us_per_msg for items processed since the making.
  void Report(benchmark::State& state, std::int64_t items) const;
  [[nodiscard]] double Seconds() const;

 private:
  std::vector<pid_t> peers_;
  double start_ = 0;
};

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
// Prints a figure line with the minimum, median and maximum of values measured outside Google
// Benchmark; the goal is checked on the median.
void PrintFigures(const std::string& label, const std::vector<double>& values, const std::string& unit,
                  std::optional<Goal> goal = std::nullopt);

// The common main: initialises Google Benchmark with the arguments, runs what they select through
// a Reporter and then calls closing (for the ratio and figure lines). Returns main's status. Unless
// the arguments say otherwise, every benchmark runs Repeats() times, the repetitions of all of them
// interleaved in a random order.
int RunBenchmarks(int argc, char** argv, const std::function<void(const Reporter&)>& closing = {});

}  // namespace voq::bench::support
