#pragma once
// When a group's message goes out, and the largest body its connection accepts.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/errors/error.h"

namespace voq::internal::messages::group {

struct IdleTimer {
  bool Enable = false;
  std::int64_t Time = 0;  // seconds
};

class ThresholdEntry {
 public:
  std::string Mode;  // "byTime", "bySize" or "immediately"
  std::int64_t Size = 0;  // bytes
  std::int64_t Time = 0;  // seconds
  IdleTimer SizeIdleTimer;

  // The size cap of the connection: 131072 for an id that contains "aws", else 261120 for one that
  // contains "azure", else 262144.
  void SetMaxSize(std::string_view connection_id);
  // The cap; 131072 when it was never set.
  [[nodiscard]] std::int64_t GetMaxSize() const;

 private:
  // Never part of the JSON form.
  std::int64_t maxSize = 0;
};

inline constexpr std::int64_t kDefaultMaxSize = 131072;

nlohmann::ordered_json ToJSON(const IdleTimer& timer);
nlohmann::ordered_json ToJSON(const ThresholdEntry& threshold);
// Fills out from decoded JSON (keys in any letter case; null leaves a record as it is and is refused
// for a text, a number or a switch). path names the field in errors.
Result<> FromJSON(const nlohmann::json& value, IdleTimer* out, const std::string& path);
Result<> FromJSON(const nlohmann::json& value, ThresholdEntry* out, const std::string& path);

}  // namespace voq::internal::messages::group
