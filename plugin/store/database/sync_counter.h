#pragma once
// For the store's tests and benchmark: how often this process has asked the kernel to sync a file
// (fsync and fdatasync, SQLite's included). Linking this defines both functions in the program
// itself, ahead of the C library's, so that the shared SQLite library's calls come here first.
// The bytes read with pread64 (SQLite's reads) are counted the same way.
#include <cstdint>

namespace voq::plugin::store::testing {

[[nodiscard]] std::int64_t SyncCalls();
[[nodiscard]] std::int64_t ReadBytes();

}  // namespace voq::plugin::store::testing
