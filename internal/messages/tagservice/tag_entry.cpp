/*
 * Converts the map of providers, sources and tag names to JSON and back. Reading checks the kind
 * at each level and stops at the first wrong one, so a caller gets a whole map or an error.
 * Provider and source keys are kept exactly, letter case included.
 */
#include "internal/messages/tagservice/tag_entry.h"

#include "internal/messages/tagservice/json_decode.h"

namespace voq::internal::messages::tagservice {

// The map is walked in key order and ordered_json keeps insertion order, so the output is sorted
// at both levels.
nlohmann::ordered_json ToJSON(const TagEntry& tags) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [provider, sources] : tags) {
    nlohmann::ordered_json by_source = nlohmann::ordered_json::object();
    for (const auto& [source, names] : sources) by_source[source] = names;
    out[provider] = std::move(by_source);
  }
  return out;
}

Result<TagEntry> TagEntryFromJSON(const nlohmann::json& value, const std::string& path) {
  TagEntry tags;
  if (value.is_null()) return tags;
  if (!value.is_object()) return std::unexpected(TypeError(value, path, "tagservice.TagEntry"));
  for (const auto& [provider, sources] : value.items()) {
    // The entry is made before the null test, so {"remote-ctrl":null} still leaves that provider
    // in the map, with no sources.
    auto& by_source = tags[provider];
    if (sources.is_null()) continue;
    if (!sources.is_object()) return std::unexpected(TypeError(sources, path, "map[string][]string"));
    for (const auto& [source, names] : sources.items()) {
      auto& list = by_source[source];
      if (names.is_null()) continue;
      if (!names.is_array()) return std::unexpected(TypeError(names, path, "[]string"));
      for (const auto& name : names) {
        if (!name.is_string()) return std::unexpected(TypeError(name, path, "string"));
        list.push_back(name.get<std::string>());
      }
    }
  }
  return tags;
}

}  // namespace voq::internal::messages::tagservice
