#include "pkg/remote/memory.h"

#include <malloc.h>

namespace voq::pkg::remote {
namespace {

// One arena for the main thread and one shared by the others: the agent's threads mostly wait, and
// an arena per thread keeps megabytes that a handful of allocations at a time do not need.
constexpr int kArenas = 2;
// Above glibc's starting value the threshold would float up to 32 MiB; blocks of this size and more
// (large messages, documents) are mapped on their own and unmapped when freed.
constexpr int kMmapThreshold = 256 * 1024;

}  // namespace

void SetUpHeap() {
  ::mallopt(M_ARENA_MAX, kArenas);
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}

void ReturnFreeMemory() {
  ::malloc_trim(0);
}

MemoryTrimmer::MemoryTrimmer(std::chrono::milliseconds quiet)
    : quiet_(quiet), thread_([this](std::stop_token stop) { Run(stop); }) {}

MemoryTrimmer::~MemoryTrimmer() {
  thread_.request_stop();
}

bool MemoryTrimmer::Look() {
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t now = activity_.load(std::memory_order_relaxed);
    if (now != seen_) {
      seen_ = now;
      busy_ = true;
      return false;
    }
    if (!busy_) return false;
    busy_ = false;
  }
  ReturnFreeMemory();
  return true;
}

void MemoryTrimmer::Run(const std::stop_token& stop) {
  std::mutex sleeping;
  std::condition_variable_any wake;  // only the stop request wakes it early
  std::unique_lock lock(sleeping);
  for (;;) {
    wake.wait_for(lock, stop, quiet_, [] { return false; });
    if (stop.stop_requested()) return;
    (void)Look();
  }
}

}  // namespace voq::pkg::remote
