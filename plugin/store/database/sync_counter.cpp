#include "plugin/store/database/sync_counter.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<std::int64_t> g_syncs{0};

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

namespace voq::plugin::store::testing {

std::int64_t SyncCalls() {
  return g_syncs.load(std::memory_order_relaxed);
}

}  // namespace voq::plugin::store::testing
