#pragma once
// What the service gives the other plugins for its connection: the twin setting with the device's
// property tables, the three message groups it starts with, and the store setting.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/error.h"
#include "plugin/devicedb/setting.h"

namespace voq::pkg::voq {

// The placeholder of the device id in the built-in groups' topics.
inline constexpr const char* kDeviceIDPlaceholder = "$deviceid$";
// Placeholders that stored groups may carry (in their jq programs, for instance).
inline constexpr const char* kProjectIDPlaceholder = "$VOQ_PROJECT_ID$";
inline constexpr const char* kDeviceSNPlaceholder = "$VOQ_DEVICE_SN$";

// The property tables "device app", "system services" and "voq" with a selection for every
// property, for the connection "voq-1", disabled, SkipFirstComplete false.
[[nodiscard]] plugin::devicedb::Setting BuiltinTwinSetting();

// The JSON array of the three built-in message groups, topics with the device id placeholder.
[[nodiscard]] std::string BuiltinMessageGroups();

// The store setting that switches store-and-forward on, as JSON text.
[[nodiscard]] std::string BuiltinStoreSetting();

// Replaces every placeholder inside the string values of a JSON document (never in its structure:
// a value with quotes in it cannot change what the document holds) and gives the document again,
// compact. Text that is not JSON is an error with the decoder's text.
using Replacements = std::vector<std::pair<std::string, std::string>>;
[[nodiscard]] Result<std::string> ReplaceInStrings(std::string_view json, const Replacements& replacements);
// The same on a decoded document, in place.
void ReplaceInStrings(nlohmann::json& value, const Replacements& replacements);
void ReplaceInStrings(nlohmann::ordered_json& value, const Replacements& replacements);

}  // namespace voq::pkg::voq
