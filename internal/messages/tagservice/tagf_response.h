#pragma once
// One tag record: the unit that a group's inputs push (always as a list per push) and that the
// group's formats read. Its JSON form is what a jq format receives.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/errors/error.h"
#include "vartek/value.h"

namespace voq::internal::messages::tagservice {

struct TagfResponse {
  std::string PrvdName;
  std::string SrcName;
  std::string TagName;
  // Any JSON value. A "float" tag holds the double nearest to the float's shortest text, so that
  // it is written with 32-bit precision (0.1, not 0.10000000149011612).
  nlohmann::json Value;
  std::uint64_t Ts = 0;  // microseconds since the Unix epoch
  std::string Type;
  std::string EventSeverity;  // left out of the JSON when empty
  std::string EventUser;      // left out of the JSON when empty
};

// "dataType" and "dataValue" of a tag bus value by its type code; an absent value reads as zero,
// false, empty text or no bytes; an unknown code reads as "int64" 0.
struct TypedValue {
  std::string Type;
  nlohmann::json Value;
};
TypedValue ValueOfType(std::uint16_t code, const vartek::Value* value);

// A record of a tag bus change.
TagfResponse NewTagfResponse(std::string provider, std::string source, std::string tag, const vartek::Value* value,
                             std::uint16_t code, std::uint64_t ts);

// The JSON object, keys in field order.
void AppendJSON(const TagfResponse& record, std::string& out);
// A JSON array of the records.
std::string RecordsJSON(const std::vector<TagfResponse>& records);

// Reads a record from a decoded JSON object: the known keys in any letter case, others skipped;
// numbers inside "dataValue" become floating-point numbers. The error names the bad field.
Result<TagfResponse> TagfResponseFromJSON(const nlohmann::json& value);

}  // namespace voq::internal::messages::tagservice
