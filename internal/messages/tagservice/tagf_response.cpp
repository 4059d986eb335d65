/*
 * Builds tag records from tag bus values, writes them as JSON and reads them back. NewTagfResponse
 * gets the type name and the JSON value from ValueOfType, which picks the field of the bus value
 * by its type code. RecordsJSON joins the objects that AppendJSON writes. Reading is not an exact
 * inverse: integers in the data value come back as doubles, and the type text is taken as given,
 * without a check against the value.
 */
#include "internal/messages/tagservice/tagf_response.h"

#include <charconv>
#include <cmath>

#include "internal/messages/tagservice/json_decode.h"
#include "internal/gofmt/json_encode.h"

namespace voq::internal::messages::tagservice {

using gofmt::AppendJSON;
using gofmt::AppendJSONString;
using gofmt::NumbersToFloat;

namespace {

// The double whose shortest text equals the float's shortest text.
double Float32Value(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  // Plain widening turns 0.1f into 0.10000000149011612, while its shortest text "0.1", read as a
  // double, gives 0.1. The widened value stays if the conversion to text fails.
  double out = static_cast<double>(value);
  if (ec == std::errc()) std::from_chars(buffer, end, out);
  return out;
}

// Two digits per byte, high half first: the bytes 0x0a and 0xff give "0aff".
std::string LowerHex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
  return out;
}

}  // namespace

TypedValue ValueOfType(std::uint16_t code, const vartek::Value* value) {
  // Read in place of an absent value, so the cases below need no null test.
  static const vartek::Value kEmpty;
  const vartek::Value& v = value ? *value : kEmpty;
  switch (code) {
    case vartek::kBoolean:
      // Only a number above zero is true, so -1 reads as false.
      return {"boolean", v.i > 0};
    case vartek::kInt8:
    case vartek::kInt16:
    case vartek::kInt32:
    case vartek::kInt64:
      // Signed codes read i and unsigned codes read u, and each keeps its JSON integer kind. With
      // i = -1 and u = 7 in one value, int32 gives -1 and uint64 gives 7.
      return {std::string(vartek::TypeName(code)), v.i};
    case vartek::kUint8:
    case vartek::kUint16:
    case vartek::kUint32:
    case vartek::kUint64:
      return {std::string(vartek::TypeName(code)), v.u};
    case vartek::kFloat:
      return {"float", Float32Value(v.f)};
    case vartek::kDouble:
      return {"double", v.d};
    case vartek::kString:
      return {"string", v.s};
    case vartek::kBytearray:
    case vartek::kRaw:
      return {std::string(vartek::TypeName(code)), LowerHex(v.b)};
    default:
      return {"int64", std::int64_t{0}};
  }
}

// The value is copied into the record, so the pointer need not outlive the call. The two event
// fields stay empty, which keeps them out of the JSON.
TagfResponse NewTagfResponse(std::string provider, std::string source, std::string tag, const vartek::Value* value,
                             std::uint16_t code, std::uint64_t ts) {
  TypedValue typed = ValueOfType(code, value);
  TagfResponse record;
  record.PrvdName = std::move(provider);
  record.SrcName = std::move(source);
  record.TagName = std::move(tag);
  record.Value = std::move(typed.Value);
  record.Ts = ts;
  record.Type = std::move(typed.Type);
  return record;
}

// The order of these appends fixes the key order. An empty type is still written, as
// "dataType":"", unlike the two event fields.
void AppendJSON(const TagfResponse& record, std::string& out) {
  out += "{\"prvdName\":";
  AppendJSONString(record.PrvdName, out);
  out += ",\"srcName\":";
  AppendJSONString(record.SrcName, out);
  out += ",\"tagName\":";
  AppendJSONString(record.TagName, out);
  out += ",\"dataValue\":";
  AppendJSON(record.Value, out);
  out += ",\"ts\":";
  out += std::to_string(record.Ts);
  out += ",\"dataType\":";
  AppendJSONString(record.Type, out);
  if (!record.EventSeverity.empty()) {
    out += ",\"eventSeverity\":";
    AppendJSONString(record.EventSeverity, out);
  }
  if (!record.EventUser.empty()) {
    out += ",\"eventUser\":";
    AppendJSONString(record.EventUser, out);
  }
  out += '}';
}

std::string RecordsJSON(const std::vector<TagfResponse>& records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    AppendJSON(records[i], out);
  }
  out += ']';
  return out;
}

Result<TagfResponse> TagfResponseFromJSON(const nlohmann::json& value) {
  TagfResponse record;
  if (value.is_null()) return record;
  if (!value.is_object()) return std::unexpected(TypeError(value, "TagfResponse", "tagservice.TagfResponse"));
  struct StringField {
    const char* key;
    std::string* field;
  };
  // The pointers lead into the local record, so a match in the loop below writes straight to its
  // field.
  const StringField strings[] = {
      {"prvdName", &record.PrvdName},        {"srcName", &record.SrcName},    {"tagName", &record.TagName},
      {"dataType", &record.Type},            {"eventSeverity", &record.EventSeverity},
      {"eventUser", &record.EventUser},
  };
  // Members come in byte order of their keys. If two keys differ only in letter case, the later
  // one wins: "prvdName" over "PRVDNAME".
  for (const auto& [key, member] : value.items()) {
    // This must come before the readers, which refuse null; the field keeps its default.
    if (member.is_null()) continue;
    if (KeyIs(key, "dataValue")) {
      record.Value = member;
      NumbersToFloat(record.Value);
      continue;
    }
    if (KeyIs(key, "ts")) {
      auto ts = ReadUint64(member, "TagfResponse.ts");
      if (!ts) return std::unexpected(ts.error());
      record.Ts = *ts;
      continue;
    }
    for (const auto& [name, field] : strings) {
      if (!KeyIs(key, name)) continue;
      auto text = ReadString(member, std::string("TagfResponse.") + name);
      if (!text) return std::unexpected(text.error());
      *field = std::move(*text);
      break;
    }
  }
  return record;
}

}  // namespace voq::internal::messages::tagservice
