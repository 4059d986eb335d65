// Values per second through the agent's Queue<T> with several producer and consumer threads, next
// to a queue built another way: consumers take everything waiting in one step and threads are
// woken only when the queue turns from empty to not empty or from full to not full. The batched
// queue shows what the agent's one-value-per-lock design costs where traffic comes in bursts.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/foundation/benchmarks.h"
#include "bench/support/report.h"
#include "internal/queue/queue.h"
#include "internal/task/context.h"

namespace voq::bench::foundation {
namespace {

using Item = std::int64_t;
constexpr std::size_t kCapacity = 1024;  // the size of the agent's larger channels
constexpr std::int64_t kItems = 200000;  // per measured transfer, shared among the producers

// Bounded like Queue, but a consumer swaps out the whole backlog under one lock and works through
// it without touching the lock again.
class BatchedQueue {
 public:
  explicit BatchedQueue(std::size_t capacity) : capacity_(capacity) { items_.reserve(capacity); }

  void Push(Item value) {
    std::unique_lock lock(mutex_);
    if (items_.size() >= capacity_) not_full_.wait(lock, [this] { return closed_ || items_.size() < capacity_; });
    if (closed_) return;
    items_.push_back(value);
    if (items_.size() == 1) not_empty_.notify_all();
  }
  // Takes every waiting value into batch (emptied first); false once closed and drained.
  bool PopAll(std::vector<Item>& batch) {
    batch.clear();
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [this] { return closed_ || !items_.empty(); });
    if (items_.empty()) return false;
    const bool was_full = items_.size() >= capacity_;
    batch.swap(items_);
    items_.reserve(capacity_);
    if (was_full) not_full_.notify_all();
    return true;
  }
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::vector<Item> items_;
  bool closed_ = false;
};

// The agent's queue used the plain way (blocking push, pop without a context).
struct PlainUse {
  internal::queue::Queue<Item> queue{kCapacity};
  void Push(Item value) { queue.Push(value); }
  template <class Take>
  void Drain(Take take) {
    while (auto value = queue.Pop()) take(*value);
  }
  void Close() { queue.Close(); }
};

// The way the agent's tasks use it: push and pop bound to a context.
struct ContextUse {
  internal::queue::Queue<Item> queue{kCapacity};
  internal::task::ContextPtr context = internal::task::Context::WithCancel(internal::task::Context::Background());
  void Push(Item value) { queue.PushCtx(context, value); }
  template <class Take>
  void Drain(Take take) {
    while (auto value = queue.Pop(context)) take(*value);
  }
  void Close() { queue.Close(); }
};

struct BatchedUse {
  BatchedQueue queue{kCapacity};
  void Push(Item value) { queue.Push(value); }
  template <class Take>
  void Drain(Take take) {
    std::vector<Item> batch;
    while (queue.PopAll(batch)) {
      for (const Item value : batch) take(value);
    }
  }
  void Close() { queue.Close(); }
};

template <class Use>
void Transfer(benchmark::State& state, int producers, int consumers) {
  std::int64_t lost = 0;
  const voq::bench::support::ProcessCpu process_cpu;
  for (auto _ : state) {
    Use use;
    std::atomic<std::int64_t> received{0};
    std::vector<std::thread> consumer_threads;
    for (int c = 0; c < consumers; ++c) {
      consumer_threads.emplace_back([&] {
        std::int64_t count = 0;
        use.Drain([&](Item value) {
          benchmark::DoNotOptimize(value);
          ++count;
        });
        received += count;
      });
    }
    std::vector<std::thread> producer_threads;
    for (int p = 0; p < producers; ++p) {
      producer_threads.emplace_back([&, p] {
        for (std::int64_t i = p; i < kItems; i += producers) use.Push(i);
      });
    }
    for (auto& thread : producer_threads) thread.join();
    use.Close();  // consumers drain what is left, then stop
    for (auto& thread : consumer_threads) thread.join();
    lost += kItems - received.load();
  }
  if (lost != 0) state.SkipWithError("values were lost");
  state.SetItemsProcessed(state.iterations() * kItems);
  process_cpu.Report(state, state.iterations() * kItems);
  state.counters["producers"] = producers;
  state.counters["consumers"] = consumers;
}

}  // namespace

std::vector<RatioPair> RegisterQueueBenchmarks() {
  std::vector<RatioPair> pairs;
  for (const int threads : {1, 4}) {
    const std::string shape = std::to_string(threads) + "x" + std::to_string(threads);
    const std::string plain = "queue/Queue/" + shape;
    const std::string bound = "queue/Queue+context/" + shape;
    const std::string batched = "queue/batched/" + shape;
    benchmark::RegisterBenchmark(plain.c_str(), Transfer<PlainUse>, threads, threads)->UseRealTime();
    benchmark::RegisterBenchmark(bound.c_str(), Transfer<ContextUse>, threads, threads)->UseRealTime();
    benchmark::RegisterBenchmark(batched.c_str(), Transfer<BatchedUse>, threads, threads)->UseRealTime();
    pairs.push_back({"Queue/batched queue " + shape, plain, batched});
    pairs.push_back({"Queue+context/Queue " + shape, bound, plain});
  }
  return pairs;
}

}  // namespace voq::bench::foundation
