// Reading (and editing) one deep member of a twin-sized document: the raw-text path reader next to
// parsing the whole document into a tree and looking the member up by JSON pointer.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/foundation/benchmarks.h"
#include "bench/support/report.h"
#include "internal/jsonpath/jsonpath.h"

namespace voq::bench::foundation {
namespace {

namespace jsonpath = internal::jsonpath;
using nlohmann::json;

// An upper bound, not an exact size: Document() stops adding records 400 bytes short of it.
constexpr std::size_t kDocumentSize = 64 * 1024;
// Names the same member as kPointer, dotted here and slash-separated there. Both must match the
// tail written by Document(): if kPointer drifted, at() in TreeGet would throw, while operator[]
// in TreeSet would add a new member.
constexpr const char* kPath = "state.desired.config.network.wan.name";
constexpr const char* kPointer = "/state/desired/config/network/wan/name";

// A reported-state document of about 64 KiB: a long list of device records first, and the
// desired network settings last, so that every reader has to pass over the whole document.
const std::string& Document() {
  // Built once, on the first call, and shared by the four benchmarks as const text.
  static const std::string document = [] {
    std::string text = "{\n  \"devices\": [\n";
    // The size is tested before a record is added, so the last one may pass the limit. The 400
    // bytes held back cover that record (about 125) and the closing text (about 155).
    for (int i = 0; text.size() < kDocumentSize - 400; ++i) {
      if (i > 0) text += ",\n";
      text += "    {\"id\": \"device-" + std::to_string(i) + "\", \"online\": " + (i % 3 ? "true" : "false") +
              ", \"temperature\": " + std::to_string(20 + i % 17) + ".25, \"tags\": [\"edge\", \"line " +
              std::to_string(i % 5) + "\"], \"note\": \"caf\\u00e9 \\\"quoted\\\"\"}";
    }
    // The lan name comes before the wan name, so matching the key "name" without its path would
    // find eth1, not eth0.
    text +=
        "\n  ],\n  \"state\": {\"reported\": {\"uptime\": 123456}, \"desired\": {\"config\": {\"network\": "
        "{\"lan\": {\"name\": \"eth1\"}, \"wan\": {\"name\": \"eth0\", \"mtu\": 1500}}}}}\n}\n";
    return text;
  }();
  return document;
}

void JsonPathGet(benchmark::State& state) {
  const std::string& document = Document();
  // Created after Document() has returned, so building the text on first use stays out of the CPU
  // figure.
  const voq::bench::support::ProcessCpu process_cpu;
  for (auto _ : state) {
    const std::string name = jsonpath::Get(document, kPath).str();
    benchmark::DoNotOptimize(name.data());
  }
  state.SetItemsProcessed(state.iterations());
  process_cpu.Report(state, state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(document.size()));
}

void TreeGet(benchmark::State& state) {
  const std::string& document = Document();
  // Parsed once outside the loop; the timed work is the document's parse and the lookup.
  const json::json_pointer pointer(kPointer);
  const voq::bench::support::ProcessCpu process_cpu;
  for (auto _ : state) {
    // The tree is a temporary, so each iteration also pays for freeing it.
    const std::string name = json::parse(document).at(pointer).get<std::string>();
    benchmark::DoNotOptimize(name.data());
  }
  state.SetItemsProcessed(state.iterations());
  process_cpu.Report(state, state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(document.size()));
}

void JsonPathSet(benchmark::State& state) {
  const std::string& document = Document();
  const voq::bench::support::ProcessCpu process_cpu;
  for (auto _ : state) {
    auto edited = jsonpath::SetString(document, kPath, "eth2");
    benchmark::DoNotOptimize(edited->data());
  }
  state.SetItemsProcessed(state.iterations());
  process_cpu.Report(state, state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(document.size()));
}

void TreeSet(benchmark::State& state) {
  const std::string& document = Document();
  const json::json_pointer pointer(kPointer);
  const voq::bench::support::ProcessCpu process_cpu;
  for (auto _ : state) {
    // Parsed anew each time, since the assignment changes the tree.
    json tree = json::parse(document);
    tree[pointer] = "eth2";
    // Without an indent argument dump() writes compact text, so the result is shorter than the
    // input; the byte rate below counts the input.
    const std::string edited = tree.dump();
    benchmark::DoNotOptimize(edited.data());
  }
  state.SetItemsProcessed(state.iterations());
  process_cpu.Report(state, state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(document.size()));
}

}  // namespace

std::vector<RatioPair> RegisterJsonPathBenchmarks() {
  benchmark::RegisterBenchmark("jsonpath/Get", JsonPathGet);
  benchmark::RegisterBenchmark("jsonpath/nlohmann-parse+pointer", TreeGet);
  benchmark::RegisterBenchmark("jsonpath/SetString", JsonPathSet);
  benchmark::RegisterBenchmark("jsonpath/nlohmann-parse+assign+dump", TreeSet);
  // Subject and baseline must repeat the registered names above exactly.
  return {
      {"jsonpath Get/nlohmann parse+pointer (64 KiB)", "jsonpath/Get", "jsonpath/nlohmann-parse+pointer"},
      {"jsonpath SetString/nlohmann parse+assign+dump (64 KiB)", "jsonpath/SetString",
       "jsonpath/nlohmann-parse+assign+dump"},
  };
}

}  // namespace voq::bench::foundation
