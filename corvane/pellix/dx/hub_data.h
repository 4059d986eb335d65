#pragma once
// The JSON record of one tag value: what every read of the hub returns, what the monitor streams
// and what the hub's publish operation accepts.
#include <cstdint>
#include <string>

#include "corvane/pellix/model/json_value.h"
#include "internal/errors/error.h"

namespace voq::corvane::pellix::dx {

struct HubData {
  std::string Module;          // "prvdName"
  std::string Source;          // "srcName"
  std::string Name;            // "tagName"
  std::uint64_t AtMs = 0;      // "ts", microseconds since the Unix epoch despite the name
  std::string Unit;            // "dataUnit", left out when empty
  std::string DataType;        // "dataType"
  model::JsonValue Value;      // "dataValue"; null when absent
  model::JsonValue Exception;  // "exception", left out when null

  bool operator==(const HubData&) const = default;
};

// JSON text with the members in field order, escaped as the agent's peers expect.
[[nodiscard]] std::string ToJSON(const HubData& data);
// A list of records as one JSON array.
[[nodiscard]] std::string ToJSON(const std::vector<HubData>& list);
// Decodes a record (numbers of "dataValue" kept as their text).
[[nodiscard]] Result<HubData> DecodeHubData(const model::JsonValue& json);

}  // namespace voq::corvane::pellix::dx
