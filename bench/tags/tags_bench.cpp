// Tag changes through the tag bus (our stand-in library, whose entries live in a temporary folder)
// from one provider to one subscriber, and the cost of the bus form's encoding and decoding
// beside a plain copy of the same bytes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "testing/zkdx/zkdx.h"
#include "vartek/dx_bridge.h"
#include "vartek/dx_value.h"
#include "vartek/tagf.h"

namespace {

using namespace voq::vartek;  // NOLINT: benchmark file

// The newest value a subscriber has seen, and a way to wait for a given one.
class Latest {
 public:
  OnTagCallback Callback() {
    return [this](const std::string&, const std::string&, const std::string&, Value val, std::uint16_t, std::uint64_t) {
      std::lock_guard lock(mutex_);
      ++delivered_;
      if (val.i > latest_) latest_ = val.i;
      changed_.notify_all();
    };
  }
  void WaitFor(std::int64_t value) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return latest_ >= value; });
  }
  std::int64_t Delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t latest_ = -1;
  std::int64_t delivered_ = 0;
};

struct Pair {
  Latest latest;
  std::unique_ptr<Tagf> subscriber;
  std::unique_ptr<Tagf> provider;

  Pair() {
    subscriber = std::move(*NewClient());
    (void)subscriber->SubscribeCallback(latest.Callback());
    (void)subscriber->Subscribe("bench", "s", "t");
    provider = std::move(*NewClientProv("bench"));
    (void)provider->SetTagType("bench/s/t", kInt64);
  }
  ~Pair() {
    subscriber.reset();
    provider.reset();
    voq::testing::zkdx::Reset();
  }
};

// One change at a time: publish, then wait until the subscriber's callback has it.
void BM_TagChangeRoundTrip(benchmark::State& state) {
  Pair pair;
  std::int64_t n = 0;
  for (auto _ : state) {
    const Value value = NewValue(n);
    (void)pair.provider->Publish("bench", "s", "t", value, kInt64, 1);
    pair.latest.WaitFor(n);
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TagChangeRoundTrip)->UseRealTime();

// Changes published back to back, timed until the subscriber's callback has the last one. The bus
// keeps current values, so changes that arrive before the subscriber reads the tag merge into the
// newest: "delivered" counts the callbacks that ran.
void BM_TagChangeStream(benchmark::State& state) {
  constexpr std::int64_t kChanges = 100000;
  Pair pair;
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::int64_t delivered = pair.latest.Delivered();
    const auto begin = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < kChanges; ++i) {
      const Value value = NewValue(n);
      (void)pair.provider->Publish("bench", "s", "t", value, kInt64, 1);
      ++n;
    }
    pair.latest.WaitFor(n - 1);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    state.counters["delivered"] =
        benchmark::Counter(static_cast<double>(pair.latest.Delivered() - delivered), benchmark::Counter::kIsRate);
  }
  state.SetItemsProcessed(state.iterations() * kChanges);
}
BENCHMARK(BM_TagChangeStream)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

Value ValueOfSize(std::uint16_t code, std::size_t size) {
  switch (code) {
    case kString:
      return NewValue(std::string(size - 1, 's'));
    case kBytearray:
      return NewValue(std::vector<std::uint8_t>(size, 0xB5));
    case kDouble:
      return NewValue(3.25);
    default:
      return NewValue(123456);
  }
}

// Encoding for the bus and decoding what the bus hands back, per change.
void BM_EncodeDecode(benchmark::State& state) {
  const auto code = static_cast<std::uint16_t>(state.range(0));
  const Value value = ValueOfSize(code, static_cast<std::size_t>(state.range(1)));
  std::int64_t bytes = 0;
  for (auto _ : state) {
    DxBytes encoded = EncodeDxValue(value, code);
    auto decoded = DecodeDxValue(encoded.data(), encoded.count(), code);
    benchmark::DoNotOptimize(decoded);
    bytes += encoded.count();
    FreeDxValue(encoded);
  }
  state.SetBytesProcessed(bytes);
  state.SetLabel(std::string(TypeName(code)));
}
BENCHMARK(BM_EncodeDecode)
    ->Args({kInt32, 4})
    ->Args({kDouble, 8})
    ->Args({kString, 64})
    ->Args({kString, 4000})
    ->Args({kBytearray, 1000})
    ->Args({kBytearray, 4000});

// The same bytes copied twice (into a buffer, as encoding does, and out into a new block, as
// decoding does) without the bus form.
void BM_PlainCopy(benchmark::State& state) {
  const std::vector<std::uint8_t> source(static_cast<std::size_t>(state.range(0)), 0xB5);
  std::vector<std::uint8_t> buffer(source.size());
  for (auto _ : state) {
    std::memcpy(buffer.data(), source.data(), source.size());
    std::vector<std::uint8_t> out(buffer.begin(), buffer.end());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_PlainCopy)->Arg(4)->Arg(8)->Arg(64)->Arg(1000)->Arg(4000);

}  // namespace

int main(int argc, char** argv) {
  // Entries go to a private folder: in memory under /dev/shm where there is one.
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                               : std::filesystem::temp_directory_path();
  std::string root = (base / "zkdx-bench-XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr) return 1;
  voq::testing::zkdx::SetRoot(root);
  dx_bridge_set_shm_root(root.c_str());

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
