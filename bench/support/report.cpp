#include "bench/support/report.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string_view>

namespace voq::bench::support {
namespace {

// Three significant digits with a k, M or G suffix for large figures: "6.76M", "85.9k", "0.58".
std::string Number(double value) {
  static constexpr const char* kSuffixes[] = {"", "k", "M", "G"};
  std::size_t scale = 0;
  double shown = value;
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
    if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
    auto& counters = values_[KeyOf(run)];
    for (const auto& [name, counter] : run.counters) counters[name].push_back(counter.value);
    if (run.iterations > 0) {
      counters["real_time"].push_back(run.real_accumulated_time / static_cast<double>(run.iterations));
    }
  }
  ConsoleReporter::ReportRuns(runs);
}

std::vector<double> Reporter::Values(const std::string& key, const std::string& counter) const {
  const auto found = values_.find(key);
  if (found == values_.end()) return {};
  const auto values = found->second.find(counter);
  return values == found->second.end() ? std::vector<double>{} : values->second;
}

void Reporter::Ratio(const std::string& label, const std::string& subject, const std::string& baseline,
                     const std::string& counter, std::optional<Goal> goal) const {
  const auto subject_values = Values(subject, counter);
  const auto baseline_values = Values(baseline, counter);
  const double below = Median(baseline_values);
  if (subject_values.empty() || below <= 0) return;
  const double ratio = Median(subject_values) / below;
  std::printf("ratio %s: %.2f%s%s (%s %s: %s; %s %s: %s)\n", label.c_str(), ratio, goal ? " " : "",
              goal ? goal->Describe(ratio).c_str() : "", subject.c_str(), counter.c_str(),
              List(subject_values).c_str(), baseline.c_str(), counter.c_str(), List(baseline_values).c_str());
  std::fflush(stdout);
}

void Reporter::Figure(const std::string& label, const std::string& key, const std::string& counter,
                      const std::string& unit, std::optional<Goal> goal, double scale) const {
  auto values = Values(key, counter);
  if (values.empty()) return;
  for (double& value : values) value *= scale;
  const double median = Median(values);
  std::printf("figure %s: %s %s%s%s (%s %s: %s)\n", label.c_str(), Number(median).c_str(), unit.c_str(),
              goal ? " " : "", goal ? goal->Describe(median).c_str() : "", key.c_str(), counter.c_str(),
              List(values).c_str());
  std::fflush(stdout);
}

void PrintFigure(const std::string& label, double value, const std::string& unit, std::optional<Goal> goal) {
  std::printf("figure %s: %s %s%s%s\n", label.c_str(), Number(value).c_str(), unit.c_str(), goal ? " " : "",
              goal ? goal->Describe(value).c_str() : "");
  std::fflush(stdout);
}

int RunBenchmarks(int argc, char** argv, const std::function<void(const Reporter&)>& closing) {
  // Repetitions of the benchmarks compared run in a random order, so that a change in the machine's
  // other load during the run falls on both sides of a ratio alike. An explicit flag wins.
  std::vector<char*> args(argv, argv + argc);
  if (args.empty()) return 1;
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  const bool explicit_order = std::any_of(args.begin(), args.end(), [](const char* arg) {
    return std::string_view(arg).starts_with("--benchmark_enable_random_interleaving");
  });
  if (!explicit_order) args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  argc = count;
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (closing) closing(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace voq::bench::support
