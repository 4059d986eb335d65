#pragma once
// The twin setting of one cloud connection: which platform properties exist, how each is read and
// written, and where its values sit in the cloud twin's reported and desired documents. The JSON
// form is fixed: keys in field order, selection keys sorted, an absent list or map as null.
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace voq::plugin::devicedb {

// One endpoint of the platform's application API.
struct API {
  std::string Path{};
  std::string Method{};

  bool operator==(const API&) const = default;
};

struct Property {
  std::string Name{};
  std::string EventKey{};
  API Desired{};
  API Source{};
  std::optional<std::vector<std::string>> SourceFilter{};

  bool operator==(const Property&) const = default;
};

struct PropertyTable {
  std::string Name{};
  std::optional<std::vector<Property>> Properties{};

  bool operator==(const PropertyTable&) const = default;
};

// One mapping between a property's source document and the cloud twin.
struct RelativePath {
  std::optional<std::string> URLModePath{};  // absent and "" both make a plain path
  std::string Source{};
  std::string ReportedPath{};
  std::string DesiredPath{};

  [[nodiscard]] bool IsURLMode() const { return URLModePath.has_value() && !URLModePath->empty(); }
  bool operator==(const RelativePath&) const = default;
};

using PathList = std::optional<std::vector<RelativePath>>;
// Property name to its paths.
using PropertySelection = std::optional<std::map<std::string, PathList>>;
// Table name to its selected properties.
using Selection = std::map<std::string, PropertySelection>;

struct Setting {
  std::optional<std::vector<PropertyTable>> Properties{};
  std::optional<Selection> Selections{};
  std::string ConnectionID{};
  bool Enable = false;
  bool SkipFirstComplete = false;

  bool operator==(const Setting&) const = default;
};

// The state of one URL-mode item, as the cloud writes it and the device reports it back.
struct URLProperity {
  std::string Status{};
  std::string Version{};
  std::string DesiredURL{};
  std::string ReportedURL{};
  // The downloaded desired document; kept in memory only.
  std::optional<nlohmann::json> desired{};
};

// The paths of a property when the selection holds at least one for it; null otherwise.
[[nodiscard]] const std::vector<RelativePath>* SelectedPaths(const std::optional<Selection>& selection,
                                                             std::string_view table, std::string_view property);

// The JSON forms (keys in field order, selection keys sorted).
[[nodiscard]] nlohmann::ordered_json ToJSON(const Setting& setting);
[[nodiscard]] nlohmann::ordered_json ToJSON(const std::optional<std::vector<PropertyTable>>& tables);
[[nodiscard]] nlohmann::ordered_json ToJSON(const std::optional<Selection>& selection);
[[nodiscard]] nlohmann::ordered_json ToJSON(const RelativePath& path);
[[nodiscard]] nlohmann::ordered_json ToJSON(const URLProperity& state);

// Text of a JSON form: compact, or indented by two blanks per level; <, > and & escaped as
// \u003c style, as everything the agent writes.
[[nodiscard]] std::string CompactText(const nlohmann::ordered_json& value);
[[nodiscard]] std::string IndentedText(const nlohmann::ordered_json& value);

// Decoding: unknown keys are ignored, missing keys and nulls leave the zero value, keys match
// exactly or else regardless of case; a value of the wrong kind is an error that names the field.
[[nodiscard]] Result<Setting> DecodeSetting(std::string_view text);
// A JSON null gives an absent list or map.
[[nodiscard]] Result<std::optional<std::vector<PropertyTable>>> DecodePropertyTables(std::string_view text);
[[nodiscard]] Result<std::optional<Selection>> DecodeSelection(std::string_view text);
// From an already decoded value (a state object inside a desired document).
[[nodiscard]] Result<URLProperity> DecodeURLProperity(const nlohmann::json& value);

}  // namespace voq::plugin::devicedb
