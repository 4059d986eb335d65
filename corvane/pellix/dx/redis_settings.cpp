/*
 * Takes the socket path and port from the environment, with a default for a variable that is not
 * set, afresh in ReadRedisSettings and from one cached read in GetRedisSettings.
 */
#include "corvane/pellix/dx/redis_settings.h"

#include <cstdlib>

namespace voq::corvane::pellix::dx {
namespace {

std::string EnvironmentOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string(fallback);
}

}  // namespace

RedisSettings ReadRedisSettings() {
  return RedisSettings{EnvironmentOr("TAG_REDIS_HOST", kDefaultRedisHost),
                       EnvironmentOr("TAG_REDIS_PORT", kDefaultRedisPort)};
}

const RedisSettings& GetRedisSettings() {
  static const RedisSettings settings = ReadRedisSettings();
  return settings;
}

}  // namespace voq::corvane::pellix::dx
