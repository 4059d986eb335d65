/*
 * Takes its figures afresh on each call from text files under /proc or from system calls, so two
 * figures asked for in turn belong to slightly different moments. The memory, status and thread
 * figures share one path: ProcFile names the file and FieldOf scans it for a labelled line, giving
 * 0 when the file or the label is absent. CPU time of another process comes from its unlabelled
 * stat line, where a field is known only by its position.
 */
#include "bench/support/process_stats.h"

#include <sched.h>
#include <sys/resource.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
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
    // Matches at the start of the line only; stol then skips the blanks and stops at the unit, so
    // "Rss:    1234 kB" gives 1234.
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

double CpuSecondsOf(pid_t pid) {
  std::ifstream in(ProcFile(pid, "stat"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks: the fields are counted from its closing parenthesis.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Skips the parenthesis and the blank after it, so that the first field read is the state.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // utime and stime are the 14th and 15th fields; the state, the 3rd, is the first after the name.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index >= 14) ticks += std::stod(field);
  }
  // The times are in clock ticks: 250 ticks at 100 a second are 2.5 seconds.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::vector<pid_t> Children() {
  std::vector<pid_t> pids;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    std::ifstream children(task.path() / "children");
    pid_t pid = 0;
    while (children >> pid) pids.push_back(pid);
  }
  return pids;
}

CpuUsage CpuUsage::Now() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_nvcsw + usage.ru_nivcsw};
}

std::string PinToFirstProcessors(int count) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {};
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  std::string cpus;
  // Walks the allowed processors in rising order: with 2, 5 and 6 allowed and a count of 2 the
  // list is "2,5". When fewer are allowed than asked for, it takes them all.
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, &pinned);
    cpus += (taken++ == 0 ? "" : ",") + std::to_string(cpu);
  }
  return ::sched_setaffinity(0, sizeof pinned, &pinned) == 0 ? cpus : std::string();
}

}  // namespace voq::bench::support
