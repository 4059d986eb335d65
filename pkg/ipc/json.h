#pragma once
// The JSON form of the IPC records, as the worker's routes, the store and the console monitor
// keep or show them: keys are the field names in field order; zero, empty and absent fields are
// left out (except IntData and StringData of a MonitorItem, which are always written); enums are
// numbers; Raw is standard base64 with padding. Readers match keys in any letter case and skip
// keys they do not know.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "pkg/ipc/msg.h"

namespace voq::pkg::ipc {

nlohmann::ordered_json ToJSON(const MessageProperty& property);
nlohmann::ordered_json ToJSON(const MessageData& message);
nlohmann::ordered_json ToJSON(const MonitorItem& item);
nlohmann::ordered_json ToJSON(const MonitorResponse& response);

// Serialised JSON text with the agent's escaping (<, >, & as \u003c...; invalid UTF-8 replaced).
std::string JSONText(const nlohmann::ordered_json& value);

// Fill out from a decoded JSON value. A null value changes nothing; a field whose JSON value is
// null keeps its value; a value of the wrong kind is an error.
Result<void> FromJSON(const nlohmann::json& value, MessageProperty* out);
Result<void> FromJSON(const nlohmann::json& value, MessageData* out);
Result<void> FromJSON(const nlohmann::json& value, MonitorItem* out);
Result<void> FromJSON(const nlohmann::json& value, MonitorResponse* out);

// Decode JSON text.
Result<MessageData> ParseMessageData(std::string_view text);
// A JSON array of reports, as the worker's info stream sends them.
Result<std::vector<MonitorResponse>> ParseMonitorResponses(std::string_view text);

// Standard base64 with padding.
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace voq::pkg::ipc
