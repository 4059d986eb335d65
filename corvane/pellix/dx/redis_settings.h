#pragma once
// Where the tag history's Redis server is: the environment variables TAG_REDIS_HOST (the path of
// its Unix socket) and TAG_REDIS_PORT (read for the record; the socket needs no port).
#include <string>
#include <string_view>

namespace voq::corvane::pellix::dx {

inline constexpr std::string_view kDefaultRedisHost = "/var/tag/dx-engine/redis.sock";
inline constexpr std::string_view kDefaultRedisPort = "6379";

struct RedisSettings {
  // The socket path: "/var/tag/dx-engine/redis.sock" when TAG_REDIS_HOST is not set; its value as
  // it stands when it is, even an empty one.
  std::string host;
  std::string port;
};

// The environment as it is now.
[[nodiscard]] RedisSettings ReadRedisSettings();
// The settings read on first use, kept for the life of the process.
[[nodiscard]] const RedisSettings& GetRedisSettings();

}  // namespace voq::corvane::pellix::dx
