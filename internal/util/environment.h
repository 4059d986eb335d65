#pragma once
// The process environment is one shared table: setenv and unsetenv may move or free the strings
// that another thread is reading through environ or getenv. Code that reads the environment while
// other threads run (a spawn that hands environ on, the copy of the jq programs' variables before
// each run) holds the lock shared, and only for that read; code that changes it goes through SetEnv
// and UnsetEnv, which hold it exclusively.
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/errors/error.h"

namespace voq::internal::util {

std::shared_mutex& EnvironmentLock();

// Held while the environment is read.
class EnvironmentReadLock {
 public:
  EnvironmentReadLock() : lock_(EnvironmentLock()) {}

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

// setenv and unsetenv under the exclusive lock; the error is the system's text.
Result<> SetEnv(const std::string& name, const std::string& value);
Result<> UnsetEnv(const std::string& name);

// The jq programs of the message groups see only the variables named here, not the daemon's whole
// environment (which may carry what a user's program has no business reading).
void ShareWithPrograms(const std::string& name);
// "NAME=value" of each shared variable that is set, each ended by a NUL, in the order the names
// were shared. Holds the lock only while it copies them.
[[nodiscard]] std::string ProgramEnvironment();

}  // namespace voq::internal::util
