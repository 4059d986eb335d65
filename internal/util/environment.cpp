#include "internal/util/environment.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace voq::internal::util {

std::shared_mutex& EnvironmentLock() {
  static std::shared_mutex lock;
  return lock;
}

Result<> SetEnv(const std::string& name, const std::string& value) {
  std::unique_lock lock(EnvironmentLock());
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return Fail(std::system_category().message(errno));
  return {};
}

Result<> UnsetEnv(const std::string& name) {
  std::unique_lock lock(EnvironmentLock());
  if (::unsetenv(name.c_str()) != 0) return Fail(std::system_category().message(errno));
  return {};
}

}  // namespace voq::internal::util
