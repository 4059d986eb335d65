// Values per second through the agent's Queue<T> with several producer and consumer threads, next
// to the plain mutex, deque and condition-variable queue that any C++ program would start from.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/foundation/ratio_reporter.h"
#include "internal/queue/queue.h"
#include "internal/task/context.h"

namespace voq::bench::foundation {
namespace {

using Item = std::int64_t;
constexpr std::size_t kCapacity = 1024;  // the size of the agent's larger channels
constexpr std::int64_t kItems = 200000;  // per measured transfer, shared among the producers

class BaselineQueue {
 public:
  explicit BaselineQueue(std::size_t capacity) : capacity_(capacity) {}

  void Push(Item value) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [this] { return closed_ || items_.size() < capacity_; });
    if (closed_) return;
    items_.push_back(value);
    not_empty_.notify_one();
  }
  std::optional<Item> Pop() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [this] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    const Item value = items_.front();
    items_.pop_front();
    not_full_.notify_one();
    return value;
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
  std::deque<Item> items_;
  bool closed_ = false;
};

// The agent's queue used the plain way (blocking push, pop without a context).
struct PlainUse {
  internal::queue::Queue<Item> queue{kCapacity};
  void Push(Item value) { queue.Push(value); }
  std::optional<Item> Pop() { return queue.Pop(); }
  void Close() { queue.Close(); }
};

// The way the agent's tasks use it: push and pop bound to a context.
struct ContextUse {
  internal::queue::Queue<Item> queue{kCapacity};
  internal::task::ContextPtr context = internal::task::Context::WithCancel(internal::task::Context::Background());
  void Push(Item value) { queue.PushCtx(context, value); }
  std::optional<Item> Pop() { return queue.Pop(context); }
  void Close() { queue.Close(); }
};

struct BaselineUse {
  BaselineQueue queue{kCapacity};
  void Push(Item value) { queue.Push(value); }
  std::optional<Item> Pop() { return queue.Pop(); }
  void Close() { queue.Close(); }
};

template <class Use>
void Transfer(benchmark::State& state, int producers, int consumers) {
  std::int64_t lost = 0;
  for (auto _ : state) {
    Use use;
    std::atomic<std::int64_t> received{0};
    std::vector<std::thread> consumer_threads;
    for (int c = 0; c < consumers; ++c) {
      consumer_threads.emplace_back([&] {
        std::int64_t count = 0;
        while (auto value = use.Pop()) {
          benchmark::DoNotOptimize(*value);
          ++count;
        }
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
    const std::string baseline = "queue/mutex+deque+cv/" + shape;
    benchmark::RegisterBenchmark(plain.c_str(), Transfer<PlainUse>, threads, threads)->UseRealTime();
    benchmark::RegisterBenchmark(bound.c_str(), Transfer<ContextUse>, threads, threads)->UseRealTime();
    benchmark::RegisterBenchmark(baseline.c_str(), Transfer<BaselineUse>, threads, threads)->UseRealTime();
    pairs.push_back({"Queue/baseline " + shape, plain, baseline});
    pairs.push_back({"Queue+context/baseline " + shape, bound, baseline});
  }
  return pairs;
}

}  // namespace voq::bench::foundation
