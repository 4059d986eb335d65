#pragma once
// The store setting of one connection, as the routes exchange it and its file keeps it.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "plugin/store/database/disks.h"

namespace voq::plugin::store {

struct StorerConfEntry {
  bool Enable = false;
  std::string TargetDiskName;
  std::int64_t DesiredDiskCacheSizeMB = 0;
  std::int64_t TimeToLiveSec = 0;
  std::string DropBehavior;
  database::DiskList Disks;
  std::optional<std::int64_t> SendDelayMillsecond;
};

// The setting of a connection that has none.
[[nodiscard]] StorerConfEntry DefaultStorerConf();

// Keys in record order; "sendDelayMillsecond" only when set; a non-empty connection id goes first
// as "connectionID" (the older layout's files).
[[nodiscard]] nlohmann::ordered_json ToJSON(const StorerConfEntry& conf, const std::string& connection_id = "");

// Decodes JSON text over base: keys the text lacks keep base's value, null empties "disks" and
// "sendDelayMillsecond" and changes nothing else; keys match in any letter case; unknown keys are
// skipped. Errors carry the decoder's text.
[[nodiscard]] Result<StorerConfEntry> ParseStorerConf(std::string_view text, StorerConfEntry base);
// The same over an already parsed value.
[[nodiscard]] Result<StorerConfEntry> StorerConfFromJSON(const nlohmann::json& value, StorerConfEntry base);

}  // namespace voq::plugin::store
