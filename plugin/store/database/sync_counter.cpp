#include "plugin/store/database/sync_counter.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<std::int64_t> g_syncs{0};
std::atomic<std::int64_t> g_read_bytes{0};

}  // namespace

// The program's own definitions take the place of the C library's for every library it loads.
int fsync(int fd) {
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

int fdatasync(int fd) {
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

// SQLite reads its files with pread64.
ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
  const auto read = static_cast<ssize_t>(::syscall(SYS_pread64, fd, buffer, count, offset));
  if (read > 0) g_read_bytes.fetch_add(read, std::memory_order_relaxed);
  return read;
}

namespace voq::plugin::store::testing {

std::int64_t SyncCalls() {
  return g_syncs.load(std::memory_order_relaxed);
}

std::int64_t ReadBytes() {
  return g_read_bytes.load(std::memory_order_relaxed);
}

}  // namespace voq::plugin::store::testing
