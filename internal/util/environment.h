#pragma once
// The process environment is one shared table: setenv and unsetenv may move or free the strings
// that another thread is reading through environ or getenv. Code that reads the environment while
// other threads run (jq's env and $ENV, which walk environ at every compile and apply) holds the
// lock shared; code that changes it goes through SetEnv and UnsetEnv, which hold it exclusively.
#include <shared_mutex>
#include <string>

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

}  // namespace voq::internal::util
