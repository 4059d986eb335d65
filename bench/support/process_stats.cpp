#include "bench/support/process_stats.h"

#include <sys/resource.h>

#include <fstream>
#include <string>

namespace voq::bench::support {
namespace {

std::string ProcFile(pid_t pid, const char* name) {
  return (pid == 0 ? std::string("/proc/self/") : "/proc/" + std::to_string(pid) + "/") + name;
}

// The number after "field" on the first line that starts with it, in the given /proc file.
long FieldOf(const std::string& file, const std::string& field) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) {
      try {
        return std::stol(line.substr(field.size()));
      } catch (...) {
        return 0;
      }
    }
  }
  return 0;
}

}  // namespace

Memory MemoryOf(pid_t pid) {
  const std::string file = ProcFile(pid, "smaps_rollup");
  return {FieldOf(file, "Rss:"), FieldOf(file, "Pss:")};
}

long StatusKb(const char* field, pid_t pid) {
  return FieldOf(ProcFile(pid, "status"), field);
}

long Threads(pid_t pid) {
  return FieldOf(ProcFile(pid, "status"), "Threads:");
}

void ResetPeak(pid_t pid) {
  std::ofstream(ProcFile(pid, "clear_refs")) << "5";
}

CpuUsage CpuUsage::Now() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_nvcsw + usage.ru_nivcsw};
}

}  // namespace voq::bench::support
