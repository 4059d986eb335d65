#pragma once
// Figures of a running process read from /proc and getrusage: resident and proportional memory,
// the peak, threads, and the CPU time and context switches spent so far. pid 0 is this process.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace voq::bench::support {

struct Memory {
  long rss_kb = 0;
  // Shared pages count in part, by the number of processes that map them: on a device where the
  // platform's services map the same libraries this is the agent's fair share.
  long pss_kb = 0;
};

// Resident and proportional memory (/proc/<pid>/smaps_rollup); zeros when it cannot be read.
Memory MemoryOf(pid_t pid = 0);
// A field of /proc/<pid>/status in kB ("VmRSS:", "VmHWM:"); 0 when absent.
long StatusKb(const char* field, pid_t pid = 0);
// The number of threads of the process; 0 when it cannot be read.
long Threads(pid_t pid = 0);
// Resets the kernel's record of the peak resident memory (VmHWM) to what is resident now.
void ResetPeak(pid_t pid = 0);

// The peak resident memory of this process from the moment it is made (it resets the kernel's
// record of the peak) and its growth above the resident memory of that moment.
class PeakMemory {
 public:
  PeakMemory() {
    ResetPeak();
    start_kb_ = StatusKb("VmRSS:");
  }
  [[nodiscard]] long PeakKb() const { return StatusKb("VmHWM:"); }
  [[nodiscard]] long GrowthKb() const { return PeakKb() - start_kb_; }

 private:
  long start_kb_ = 0;
};

// CPU time (user and system, all threads) and context switches (voluntary and not) of this process.
struct CpuUsage {
  double cpu_seconds = 0;
  std::int64_t context_switches = 0;
  static CpuUsage Now();
  CpuUsage operator-(const CpuUsage& earlier) const {
    return {cpu_seconds - earlier.cpu_seconds, context_switches - earlier.context_switches};
  }
};

// CPU time (user and system, all threads) that another process has used so far, in seconds; 0
// when it cannot be read.
double CpuSecondsOf(pid_t pid);

// The processes this process has started and not yet reaped (a broker, a helper), from every
// thread's list of children.
std::vector<pid_t> Children();

// Narrows this process (and what it starts from now on) to the first `count` processors it may
// use, so that a benchmark and its baseline share the same ones; the list taken ("5,6"), or empty
// when the affinity could not be read or set.
std::string PinToFirstProcessors(int count);

// Counts arrivals from any thread and lets the timing thread wait until a number has arrived.
class Arrivals {
 public:
  void Add(std::int64_t count = 1) {
    std::lock_guard lock(mutex_);
    count_ += count;
    if (count_ >= wanted_) reached_.notify_all();
  }
  [[nodiscard]] std::int64_t Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // True once total have arrived; false when the bound passed first.
  bool WaitFor(std::int64_t total, std::chrono::steady_clock::duration bound = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex_);
    wanted_ = total;
    return reached_.wait_for(lock, bound, [&] { return count_ >= total; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable reached_;
  std::int64_t count_ = 0;
  std::int64_t wanted_ = INT64_MAX;
};

}  // namespace voq::bench::support
