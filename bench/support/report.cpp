/*
 * Runs the selected benchmarks, collects the counters of their repetitions and prints summary
 * lines from them. RunBenchmarks completes the arguments and hands a Reporter to Google Benchmark,
 * which calls ReportRuns as results come in; that fills values_, and the closing callback then
 * reads it through Ratio and Figure. Values stay in the order they were reported, because ratios
 * are formed by position. ProcessCpu feeds the same path from inside a benchmark: it sets a
 * counter that Ratio later looks up by name.
 */
#include "bench/support/report.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <utility>

#include "bench/support/process_stats.h"

namespace voq::bench::support {
namespace {

// Three significant digits with a k, M or G suffix for large figures: "6.76M", "85.9k", "0.58".
std::string Number(double value) {
  static constexpr const char* kSuffixes[] = {"", "k", "M", "G"};
  std::size_t scale = 0;
  double shown = value;
  // Stops at the last suffix so that the index stays inside the table: 6760000 is divided twice
  // and prints as "6.76M", while anything beyond G just keeps a larger number.
  while ((shown >= 1000 || shown <= -1000) && scale + 1 < std::size(kSuffixes)) {
    shown /= 1000;
    ++scale;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.3g%s", shown, kSuffixes[scale]);
  return text;
}

std::string List(const std::vector<double>& values) {
  std::string out;
  for (const double value : values) {
    if (!out.empty()) out += " ";
    out += Number(value);
  }
  return out;
}

}  // namespace

std::string Goal::Describe(double figure) const {
  return std::string("[goal ") + (kind == Kind::kAtLeast ? ">= " : "<= ") + Number(value) + ": " +
         (Met(figure) ? "met" : "missed") + "]";
}

std::string KeyOf(const benchmark::BenchmarkReporter::Run& run) {
  std::string key = run.run_name.function_name;
  if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
  if (!run.run_name.threads.empty()) key += "/" + run.run_name.threads;
  return key;
}

// Sorts its own copy, so the caller's values keep the order in which they ran. An even count
// averages the middle two: 1, 2, 4, 10 gives 3.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

Reporter::Reporter()
    : ConsoleReporter(isatty(STDOUT_FILENO) ? ConsoleReporter::OO_ColorTabular : ConsoleReporter::OO_Tabular) {}

void Reporter::ReportRuns(const std::vector<Run>& runs) {
  for (const auto& run : runs) {
    // Aggregate rows, such as Google Benchmark's own mean and median, would otherwise be counted
    // as repetitions, and a failed run has no figure worth comparing.
    if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
    auto& counters = values_[KeyOf(run)];
    for (const auto& [name, counter] : run.counters) counters[name].push_back(counter.value);
    if (run.iterations > 0) {
      // The accumulated time covers all iterations of the repetition, in seconds: 2 s over 4
      // iterations is stored as 0.5.
      counters["real_time"].push_back(run.real_accumulated_time / static_cast<double>(run.iterations));
    }
  }
  // The base class still gets every run, so the skipped ones also appear in the console table.
  ConsoleReporter::ReportRuns(runs);
}

std::vector<double> Reporter::Values(const std::string& key, const std::string& counter) const {
  const auto found = values_.find(key);
  if (found == values_.end()) return {};
  const auto values = found->second.find(counter);
  return values == found->second.end() ? std::vector<double>{} : values->second;
}

namespace {

// "0.50 / 0.51 / 0.52": the minimum, median and maximum of the values.
std::string Spread(const std::vector<double>& values) {
  // The values must not be empty, since both iterators are dereferenced; the callers check that
  // first.
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  return Number(*low) + " / " + Number(Median(values)) + " / " + Number(*high);
}

// Each subject value over the baseline value of the same repetition, in the order they ran.
std::vector<double> PairedRatios(const std::vector<double>& subject, const std::vector<double>& baseline) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < subject.size() && i < baseline.size(); ++i) {
    // A baseline of zero or less has no meaningful ratio and its pair is dropped, so the result
    // can be shorter than either input.
    if (baseline[i] > 0) ratios.push_back(subject[i] / baseline[i]);
  }
  return ratios;
}

}  // namespace

void Reporter::Ratio(const std::string& label, const std::string& subject, const std::string& baseline,
                     const std::string& counter, std::optional<Goal> goal) const {
  const auto subject_values = Values(subject, counter);
  const auto baseline_values = Values(baseline, counter);
  const auto ratios = PairedRatios(subject_values, baseline_values);
  if (ratios.empty()) return;
  // This is the median of the paired ratios, not the ratio of the two medians. Subject 10, 20, 90
  // over baseline 10, 40, 100 gives 1, 0.5 and 0.9, hence 0.9, where the medians alone would give
  // 20 / 40 = 0.5.
  const double ratio = Median(ratios);
  std::printf("ratio %s: %s (min / median / max)%s%s (%s %s: %s; %s %s: %s)\n", label.c_str(), Spread(ratios).c_str(),
              goal ? " " : "", goal ? goal->Describe(ratio).c_str() : "", subject.c_str(), counter.c_str(),
              List(subject_values).c_str(), baseline.c_str(), counter.c_str(), List(baseline_values).c_str());
  // CPU per item explains a difference in throughput, so other counters get no such line. Both
  // sides must have reported it, or the line says that it was not measured.
  if (counter == "items_per_second" || counter == "bytes_per_second") {
    const auto subject_cpu = Values(subject, "cpu_us_per_msg");
    const auto baseline_cpu = Values(baseline, "cpu_us_per_msg");
    if (!subject_cpu.empty() && !baseline_cpu.empty()) {
      std::printf("cpu %s: %s us per item, baseline %s us (min / median / max; process CPU, user and system)\n",
                  label.c_str(), Spread(subject_cpu).c_str(), Spread(baseline_cpu).c_str());
    } else {
      std::printf("cpu %s: not measured\n", label.c_str());
    }
  }
  std::fflush(stdout);
}

void Reporter::Figure(const std::string& label, const std::string& key, const std::string& counter,
                      const std::string& unit, std::optional<Goal> goal, double scale) const {
  auto values = Values(key, counter);
  if (values.empty()) return;
  // Scaling comes before the median, so the goal is compared in the printed unit: with a scale of
  // 1e6, 0.000012 s becomes 12 and meets a goal of at most 15.
  for (double& value : values) value *= scale;
  const double median = Median(values);
  std::printf("figure %s: %s%s%s (min / median / max)%s%s (%s %s: %s)\n", label.c_str(), Spread(values).c_str(),
              unit.empty() ? "" : " ", unit.c_str(), goal ? " " : "", goal ? goal->Describe(median).c_str() : "",
              key.c_str(), counter.c_str(), List(values).c_str());
  std::fflush(stdout);
}

void PrintFigure(const std::string& label, double value, const std::string& unit, std::optional<Goal> goal) {
  std::printf("figure %s: %s %s%s%s\n", label.c_str(), Number(value).c_str(), unit.c_str(), goal ? " " : "",
              goal ? goal->Describe(value).c_str() : "");
  std::fflush(stdout);
}

void PrintFigures(const std::string& label, const std::vector<double>& values, const std::string& unit,
                  std::optional<Goal> goal) {
  if (values.empty()) return;
  const double median = Median(values);
  std::printf("figure %s: %s%s%s (min / median / max)%s%s\n", label.c_str(), Spread(values).c_str(),
              unit.empty() ? "" : " ", unit.c_str(), goal ? " " : "", goal ? goal->Describe(median).c_str() : "");
  std::fflush(stdout);
}

int Repeats() {
  const char* text = std::getenv("VOQ_BENCH_REPEATS");
  // atoi gives 0 for text that is not a number, which the floor below raises to 3; "5" gives 5 and
  // "1" gives 3.
  const int repeats = text == nullptr ? 3 : std::atoi(text);
  return std::max(repeats, 3);
}

// Seconds() reads peers_, so peers_ has to be declared before start_ in the class. The starting
// figure includes what the peers had already used, which Report subtracts again.
ProcessCpu::ProcessCpu(std::vector<pid_t> peers) : peers_(std::move(peers)), start_(Seconds()) {}

double ProcessCpu::Seconds() const {
  double seconds = CpuUsage::Now().cpu_seconds;
  // A peer that can no longer be read adds 0, which would pull the difference in Report down;
  // peers have to stay alive until Report has run.
  for (const pid_t peer : peers_) seconds += CpuSecondsOf(peer);
  return seconds;
}

void ProcessCpu::Report(benchmark::State& state, std::int64_t items) const {
  if (items <= 0) return;
  // Seconds become microseconds per item: 2 s of CPU time over 1000000 items is 2.
  state.counters["cpu_us_per_msg"] = (Seconds() - start_) * 1e6 / static_cast<double>(items);
}

int RunBenchmarks(int argc, char** argv, const std::function<void(const Reporter&)>& closing) {
  // Repetitions of the benchmarks compared run in a random order, so that a change in the machine's
  // other load during the run falls on both sides of a ratio alike. An explicit flag wins.
  std::vector<char*> args(argv, argv + argc);
  if (args.empty()) return 1;
  // The argument list holds plain char pointers, so the text is a writable array rather than a
  // string literal.
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  const bool explicit_order = std::any_of(args.begin(), args.end(), [](const char* arg) {
    return std::string_view(arg).starts_with("--benchmark_enable_random_interleaving");
  });
  if (!explicit_order) args.insert(args.begin() + 1, interleave);
  // A benchmark that names its own repetitions keeps them; the others run Repeats() times.
  std::string repetitions = "--benchmark_repetitions=" + std::to_string(Repeats());
  const bool explicit_repetitions = std::any_of(args.begin(), args.end(), [](const char* arg) {
    return std::string_view(arg).starts_with("--benchmark_repetitions");
  });
  // The pointer leads into repetitions, which must stay alive and unchanged while the arguments
  // are in use.
  if (!explicit_repetitions) args.insert(args.begin() + 1, repetitions.data());
  int count = static_cast<int>(args.size());
  // The closing null follows the convention for argv; the count is taken before it is added, so it
  // is not passed off as an argument.
  args.push_back(nullptr);
  argc = count;
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows, so whatever is left besides the program name is a
  // mistake and ends the run before anything is measured.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Runs once all results are in the reporter. The test is needed because calling an empty
  // std::function throws.
  if (closing) closing(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace voq::bench::support
