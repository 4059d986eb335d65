#include "internal/web/request_log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "internal/plainlog/plainlog.h"

namespace voq::internal::web {
namespace {

using namespace std::chrono_literals;

// How long a line may wait for others to join it.
constexpr auto kBatchDelay = 100ms;
// A batch this long is written at once: a busy server would otherwise gather a tenth of a second of
// lines (tens of thousands) and keep the memory they took in its threads' heaps.
constexpr std::size_t kBatchLines = 256;

// Lines are pushed on a lock-free stack: connection threads never wait for each other or for the
// writer, which takes the whole stack at once and writes it in the order of the pushes.
class Writer {
 public:
  Writer() {
    // The plain log's state is made first, so that it is destroyed after this writer's last flush.
    plainlog::PrintLines({});
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~Writer() {
    thread_.request_stop();
    thread_.join();
    Flush();
  }

  void Queue(std::string line) {
    // Counted before it is pushed, so the count never falls below the lines in the stack.
    const bool full = pending_.fetch_add(1) + 1 == kBatchLines;
    auto* node = new Node{std::move(line), head_.load()};
    while (!head_.compare_exchange_weak(node->next, node)) {
    }
    // Only the first line after a quiet spell wakes the writer, and the line that fills a batch
    // ends its delay; the others find the writer awake.
    if (idle_.load() || full) {
      std::lock_guard lock(mutex_);
      wake_.notify_one();
    }
  }

  void Flush() {
    // One writer at a time, so batches keep their order.
    std::lock_guard writing(write_mutex_);
    std::unique_ptr<Node> taken(head_.exchange(nullptr));
    if (!taken) return;
    // A line being pushed is counted already: at worst the count runs a few lines ahead of the
    // stack, which only brings the next write forward.
    std::size_t taken_lines = 0;
    for (const Node* node = taken.get(); node != nullptr; node = node->next) ++taken_lines;
    pending_.fetch_sub(taken_lines);
    // The stack holds the newest line first.
    std::unique_ptr<Node> ordered;
    while (taken) {
      std::unique_ptr<Node> rest(std::exchange(taken->next, nullptr));
      taken->next = ordered.release();
      ordered = std::move(taken);
      taken = std::move(rest);
    }
    std::string batch;
    for (Node* node = ordered.get(); node != nullptr; node = node->next) batch.append(node->line).push_back('\n');
    plainlog::PrintLines(batch);
  }

 private:
  struct Node {
    std::string line;
    Node* next;
    ~Node() {
      // Iteratively, so a long batch cannot exhaust the stack.
      while (next != nullptr) {
        Node* following = std::exchange(next->next, nullptr);
        delete next;
        next = following;
      }
    }
  };

  void Run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      {
        std::unique_lock lock(mutex_);
        idle_.store(true);
        wake_.wait(lock, stop, [&] { return head_.load() != nullptr; });
        idle_.store(false);
        if (stop.stop_requested()) return;
        // The delay ends early for a full batch or the stop.
        wake_.wait_for(lock, stop, kBatchDelay, [&] { return pending_.load() >= kBatchLines; });
      }
      Flush();
    }
  }

  std::atomic<Node*> head_{nullptr};
  // Lines queued and not yet taken by a flush.
  std::atomic<std::size_t> pending_{0};
  // The writer waits for the first line of a batch.
  std::atomic<bool> idle_{false};
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::mutex write_mutex_;
  std::jthread thread_;
};

Writer& TheWriter() {
  static Writer writer;
  return writer;
}

}  // namespace

void QueueRequestLogLine(std::string line) {
  TheWriter().Queue(std::move(line));
}

void FlushRequestLog() {
  TheWriter().Flush();
}

}  // namespace voq::internal::web
