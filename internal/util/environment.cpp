/*
 * Guards changes to the process environment with one shared mutex. The same mutex covers a list of
 * names, from which the text for programs is built on each call.
 */
#include "internal/util/environment.h"

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace voq::internal::util {

std::shared_mutex& EnvironmentLock() {
  static std::shared_mutex lock;
  return lock;
}

namespace {

// Under EnvironmentLock.
std::vector<std::string>& SharedNames() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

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

void ShareWithPrograms(const std::string& name) {
  std::unique_lock lock(EnvironmentLock());
  auto& names = SharedNames();
  // A name shared twice keeps its first place, so the text holds it once.
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

std::string ProgramEnvironment() {
  std::string text;
  // One shared lock spans both the list and the values: SetEnv cannot free a string between getenv
  // and its copy.
  std::shared_lock lock(EnvironmentLock());
  for (const auto& name : SharedNames()) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) continue;
    text += name;
    text += '=';
    text += value;
    // Appended as a char, since the literal "\0" would append nothing.
    text += '\0';
  }
  return text;
}

}  // namespace voq::internal::util
