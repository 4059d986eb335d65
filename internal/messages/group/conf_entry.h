#pragma once
// One message group's configuration, as the connection's group file stores it and the uploader
// plugin's routes exchange it. Checking and normalising the values is the plugin's work; this is
// the record and its JSON form.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/errors/error.h"
#include "internal/messages/group/threshold_entry.h"
#include "internal/messages/tagservice/tag_entry.h"
#include "pkg/ipc/msg.h"

namespace voq::internal::messages::group {

struct ConfEntry {
  std::int64_t ID = 0;
  std::string Description;
  std::string Topic;
  std::vector<pkg::ipc::MessageProperty> Properties;
  tagservice::TagEntry Tags;
  ThresholdEntry Threshold;
  std::int64_t MinPublishInterval = 0;  // seconds
  std::string SamplingMode;
  bool CustomSamplingRate = false;
  std::int64_t Interval = 0;  // seconds
  bool OnChange = false;
  bool Enable = false;
  // Stored and returned as they came; left out of the JSON when absent.
  std::optional<bool> SendFirst;
  std::optional<std::string> FormatMode;
  std::string Format;
  // Absent and empty both mean no send-out format, but an empty text is written back as such.
  std::optional<std::string> SendOutFormat;
};

// The older layout of the group file: the same fields followed by the connection id.
struct V1ConfEntry : ConfEntry {
  std::string ConnectionID;
};

// The JSON object, keys in field order.
nlohmann::ordered_json ToJSON(const ConfEntry& entry);
nlohmann::ordered_json ToJSON(const V1ConfEntry& entry);

// Fills out from decoded JSON with the rules of the cloud side's decoder: keys in any letter
// case, unknown keys skipped ("maxSize" among them), a value of the wrong kind is an error naming
// the field. null leaves a list, the tag selection or the threshold as it is and clears an optional
// field; for a text, a number or a switch it is a value of the wrong kind.
Result<> FromJSON(const nlohmann::json& value, ConfEntry* out);
Result<> FromJSON(const nlohmann::json& value, V1ConfEntry* out);

// Decodes a JSON text.
Result<ConfEntry> ParseConfEntry(std::string_view text);

}  // namespace voq::internal::messages::group
