#pragma once
// The foundation benchmarks' groups; each registers its benchmarks and names the pairs it wants
// compared in the closing ratio lines.
#include <string>
#include <vector>

namespace voq::bench::foundation {

struct RatioPair {
  std::string label;
  std::string subject;   // registered name of the benchmark under test
  std::string baseline;  // registered name of the one it is compared with
};

std::vector<RatioPair> RegisterQueueBenchmarks();
std::vector<RatioPair> RegisterJsonPathBenchmarks();

}  // namespace voq::bench::foundation
