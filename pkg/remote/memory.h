#pragma once
// The heap on a small device: glibc gives every thread that allocates under contention an arena of
// its own (up to eight per core) and keeps what is freed in them. The agent bounds the arenas at
// start-up and gives freed memory back once a burst of work is over.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>

namespace voq::pkg::remote {

// Two arenas at most, and a fixed size above which an allocation gets a mapping of its own (handed
// back to the system as soon as it is freed; glibc would otherwise raise that size after each large
// free and keep ever larger blocks). Call at the top of main, before any thread starts.
void SetUpHeap();

// Hands what the heap holds free back to the system, in every arena.
void ReturnFreeMemory();

// Hands freed memory back once activity has stopped: a connection that came or went, a message
// forwarded. It looks once per quiet interval; a look that finds no activity since the previous one,
// after some, trims. Sustained traffic is never interrupted, and an idle agent trims once.
class MemoryTrimmer {
 public:
  explicit MemoryTrimmer(std::chrono::milliseconds quiet = std::chrono::seconds(2));
  MemoryTrimmer(const MemoryTrimmer&) = delete;
  MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;
  ~MemoryTrimmer();

  // Notes activity; cheap enough for every message.
  void Touch() noexcept { activity_.fetch_add(1, std::memory_order_relaxed); }
  // One look, as the trimmer's thread makes once per quiet interval; true when it trimmed.
  bool Look();

 private:
  void Run(const std::stop_token& stop);

  const std::chrono::milliseconds quiet_;
  std::atomic<std::uint64_t> activity_{0};
  std::mutex mutex_;
  std::uint64_t seen_ = 0;
  bool busy_ = false;
  std::jthread thread_;  // last: stopped and joined before the members it uses go
};

}  // namespace voq::pkg::remote
