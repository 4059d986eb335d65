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

// The values that make no sense, each refused with an error that names its key: a negative size
// cap or resend delay, and a cap of 0 on an enabled setting (the engine would drop every row).
[[nodiscard]] Result<> CheckStorerConf(const StorerConfEntry& conf);

// Decodes JSON text over base: keys the text lacks keep base's value, null empties "disks" and
// "sendDelayMillsecond" and is refused for every other key, as a value of the wrong type is; keys
// match in any letter case; unknown keys are skipped. Errors carry the decoder's text, or
// CheckStorerConf's for a value out of range: the routes refuse such a setting and a setting file
// holding one is not loaded.
[[nodiscard]] Result<StorerConfEntry> ParseStorerConf(std::string_view text, StorerConfEntry base);
// The same over an already parsed value, without the range check (the older layout's upgrade
// writes what it finds; loading the files checks them).
[[nodiscard]] Result<StorerConfEntry> StorerConfFromJSON(const nlohmann::json& value, StorerConfEntry base);

}  // namespace voq::plugin::store
