#pragma once
// What a message group reads: provider -> source -> tag names. Three providers mean more than
// their name: "events" (event categories and event names; an empty list or object means all),
// "remote-ctrl" (the byte-count input; its presence alone counts) and "system" (the platform's
// system tags, also switched on at the tag hub while the group runs).
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/errors/error.h"

namespace voq::internal::messages::tagservice {

using TagEntry = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

inline constexpr const char* kEventsProvider = "events";
inline constexpr const char* kRemoteCtrlProvider = "remote-ctrl";
inline constexpr const char* kSystemProvider = "system";

nlohmann::ordered_json ToJSON(const TagEntry& tags);
// A null value, a null provider or a null source reads as empty. path names the field in errors
// (for example "ConfEntry.tags").
Result<TagEntry> TagEntryFromJSON(const nlohmann::json& value, const std::string& path);

}  // namespace voq::internal::messages::tagservice
