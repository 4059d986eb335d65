/*
 * Turns messages and monitor reports into JSON and back. Incoming text is parsed into a json tree
 * without exceptions; the FromJSON overloads walk that tree, pass the members they know to the
 * Read helpers and stop at the first error, which travels back as a Result. On the way out the
 * ToJSON overloads build an ordered_json, whose members keep the order of the assignments, and
 * JSONText writes it as compact text. Raw bytes cross as Base64. FromJSON writes straight into the
 * target record, so after a failure the record may hold part of the input.
 */
#include "pkg/ipc/json.h"

#include <array>
#include <cstdint>
#include <limits>

#include "internal/base/text.h"
#include "internal/gofmt/gofmt.h"

namespace voq::pkg::ipc {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
// Member names match their fields in any letter case, as the cloud side's decoder matches them.
using internal::base::EqualFold;

// Gives the wording for the value found in an error text. Numbers also show their value, as in
// "number 1.5", while null falls to the default case.
std::string KindName(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::number_float:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "number " + value.dump();
    default:
      return "value";
  }
}

// Error texts in the form the cloud side's tools print for a value of the wrong kind.
Error FieldTypeError(const json& value, std::string_view record, std::string_view field, std::string_view type) {
  return internal::gofmt::Errorf("json: cannot unmarshal %s into Go struct field %s.%s of type %s", KindName(value),
                                 record, field, type);
}

// For a value that is wrong as a whole, such as an array where a record should be, so there is no
// field to name.
Error ValueTypeError(const json& value, std::string_view record) {
  return internal::gofmt::Errorf("json: cannot unmarshal %s into Go value of type ipc.%s", KindName(value), record);
}

// The kind is checked before get, which would throw on a value that is not a string. On an error
// the target keeps what it had.
Result<void> ReadString(const json& value, std::string_view record, std::string_view field, std::string* out) {
  if (!value.is_string()) return std::unexpected(FieldTypeError(value, record, field, "string"));
  *out = value.get<std::string>();
  return {};
}

// Only integral JSON numbers within [min, max] fit; 1.5 or 1e3 do not, as the cloud side's
// decoder also refuses them for integer fields.
Result<std::int64_t> ReadInteger(const json& value, std::string_view record, std::string_view field,
                                 std::string_view type, std::int64_t min, std::int64_t max) {
  // The parser stores integers without a minus sign as unsigned, and is_number_integer is true for
  // those too. The second test therefore leaves just the signed values for this branch.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    const auto number = value.get<std::int64_t>();
    if (number >= min && number <= max) return number;
  } else if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // The comparison is made in unsigned form, before the cast: 9223372036854775808 is one above
    // the int64 maximum and is refused here, where casting first would turn it negative. min needs
    // no check because both callers pass a negative one; max must not be negative.
    if (number <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(number);
  }
  return std::unexpected(FieldTypeError(value, record, field, type));
}

Result<std::int64_t> ReadInt64(const json& value, std::string_view record, std::string_view field) {
  return ReadInteger(value, record, field, "int64", std::numeric_limits<std::int64_t>::min(),
                     std::numeric_limits<std::int64_t>::max());
}

// Checks the 32-bit range, not whether the number has a name in the enum, so a number unknown to
// this side is kept as it is.
Result<std::int64_t> ReadEnum(const json& value, std::string_view record, std::string_view field,
                              std::string_view type) {
  return ReadInteger(value, record, field, type, std::numeric_limits<std::int32_t>::min(),
                     std::numeric_limits<std::int32_t>::max());
}

template <class Element, class Repeated>
Result<void> ReadList(const json& value, std::string_view record, std::string_view field, std::string_view type,
                      Repeated* out) {
  if (!value.is_array()) return std::unexpected(FieldTypeError(value, record, field, type));
  // Two members whose names differ just in case, such as "Items" and "items", both reach this
  // function. Clearing first makes the later one replace the earlier list instead of extending it.
  out->Clear();
  for (const auto& element : value) {
    Element* item = out->Add();
    // A null element is accepted by FromJSON and leaves an empty record in its place, so positions
    // in the list are kept. The first bad element ends the reading.
    if (auto result = FromJSON(element, item); !result) return result;
  }
  return {};
}

template <class T>
Result<T> ParseText(std::string_view text) {
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    // Empty or blank text gets a message of its own, so that missing input can be told from
    // malformed input.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("unexpected end of JSON input");
    return Fail("invalid JSON text");
  }
  T out;
  // The text null passes as well and yields a record with its default values.
  if (auto result = FromJSON(value, &out); !result) return std::unexpected(result.error());
  return out;
}

// Drops the value and keeps the success or error, so that number and byte fields end in the same
// check as string fields.
template <class T>
Result<void> Done(const Result<T>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

// The position of a character is its 6-bit value. The encoder indexes this string directly and the
// decoder derives its reverse table from it, so the two cannot drift apart.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// Empty members are left out. Reading gives the same record back, because an absent member leaves
// the default in a fresh record.
ordered_json ToJSON(const MessageProperty& property) {
  ordered_json out = ordered_json::object();
  if (!property.key().empty()) out["key"] = property.key();
  if (!property.value().empty()) out["value"] = property.value();
  return out;
}

// Members at their default are left out. The receipt and the store's row are not written, and
// FromJSON does not read them, so a message that passes through this text loses both.
ordered_json ToJSON(const MessageData& message) {
  ordered_json out = ordered_json::object();
  if (message.properties_size() > 0) {
    ordered_json list = ordered_json::array();
    for (const auto& property : message.properties()) list.push_back(ToJSON(property));
    out["Properties"] = std::move(list);
  }
  if (!message.topic().empty()) out["Topic"] = message.topic();
  if (!message.data().empty()) out["Data"] = message.data();
  // The cast makes the enum appear as its number, the form that ReadEnum accepts.
  if (message.status() != 0) out["Status"] = static_cast<int>(message.status());
  if (message.messageid() != 0) out["MessageID"] = message.messageid();
  if (message.created() != 0) out["Created"] = message.created();
  // Raw may hold any bytes, while a JSON string has to be valid UTF-8, hence the Base64 form.
  if (!message.raw().empty()) out["Raw"] = Base64Encode(message.raw());
  return out;
}

ordered_json ToJSON(const MonitorItem& item) {
  ordered_json out = ordered_json::object();
  if (!item.name().empty()) out["Name"] = item.name();
  if (!item.type().empty()) out["Type"] = item.type();
  if (!item.description().empty()) out["Description"] = item.description();
  // Readers of the monitor stream expect these two on every item, zero or not.
  out["IntData"] = item.intdata();
  out["StringData"] = item.stringdata();
  return out;
}

ordered_json ToJSON(const MonitorResponse& response) {
  ordered_json out = ordered_json::object();
  if (!response.name().empty()) out["Name"] = response.name();
  if (!response.type().empty()) out["Type"] = response.type();
  if (response.items_size() > 0) {
    ordered_json list = ordered_json::array();
    for (const auto& item : response.items()) list.push_back(ToJSON(item));
    out["Items"] = std::move(list);
  }
  return out;
}

std::string JSONText(const ordered_json& value) {
  // By default dump throws on a string that is not valid UTF-8. With replace, the bad bytes come
  // out as U+FFFD and the text is still written.
  return internal::gofmt::HTMLEscapeJSON(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

Result<void> FromJSON(const json& value, MessageProperty* out) {
  if (value.is_null()) return {};
  if (!value.is_object()) return std::unexpected(ValueTypeError(value, "MessageProperty"));
  for (const auto& [key, field] : value.items()) {
    // A null member counts as absent, so the field keeps its value.
    if (field.is_null()) continue;
    Result<void> result;
    if (EqualFold(key, "key")) {
      result = ReadString(field, "MessageProperty", "key", out->mutable_key());
    } else if (EqualFold(key, "value")) {
      result = ReadString(field, "MessageProperty", "value", out->mutable_value());
    }
    // A member with an unknown name leaves result at its initial success and is skipped, so newer
    // senders may add members.
    if (!result) return result;
  }
  return {};
}

Result<void> FromJSON(const json& value, MessageData* out) {
  constexpr std::string_view kRecord = "MessageData";
  if (value.is_null()) return {};
  if (!value.is_object()) return std::unexpected(ValueTypeError(value, kRecord));
  // The tree holds its keys sorted by byte, with capitals before small letters. When both "Topic"
  // and "topic" are present, "topic" is read last and wins.
  for (const auto& [key, field] : value.items()) {
    if (field.is_null()) continue;
    Result<void> result;
    if (EqualFold(key, "Properties")) {
      result =
          ReadList<MessageProperty>(field, kRecord, "Properties", "[]*ipc.MessageProperty", out->mutable_properties());
    } else if (EqualFold(key, "Topic")) {
      result = ReadString(field, kRecord, "Topic", out->mutable_topic());
    } else if (EqualFold(key, "Data")) {
      result = ReadString(field, kRecord, "Data", out->mutable_data());
    } else if (EqualFold(key, "Status")) {
      auto number = ReadEnum(field, kRecord, "Status", "ipc.MessageData_StateType");
      // The field is set just when the number was read; dereferencing a failed Result is not
      // allowed. Done then passes the error on to the common check below.
      if (number) out->set_status(static_cast<MessageData::StateType>(*number));
      result = Done(number);
    } else if (EqualFold(key, "MessageID")) {
      auto number = ReadInt64(field, kRecord, "MessageID");
      if (number) out->set_messageid(*number);
      result = Done(number);
    } else if (EqualFold(key, "Created")) {
      auto number = ReadInt64(field, kRecord, "Created");
      if (number) out->set_created(*number);
      result = Done(number);
    } else if (EqualFold(key, "Raw")) {
      // This check must precede get_ref, which throws when the value is not a string.
      if (!field.is_string()) return std::unexpected(FieldTypeError(field, kRecord, "Raw", "[]uint8"));
      auto bytes = Base64Decode(field.get_ref<const std::string&>());
      if (bytes) out->set_raw(std::move(*bytes));
      result = Done(bytes);
    }
    if (!result) return result;
  }
  return {};
}

Result<void> FromJSON(const json& value, MonitorItem* out) {
  constexpr std::string_view kRecord = "MonitorItem";
  if (value.is_null()) return {};
  if (!value.is_object()) return std::unexpected(ValueTypeError(value, kRecord));
  for (const auto& [key, field] : value.items()) {
    if (field.is_null()) continue;
    Result<void> result;
    if (EqualFold(key, "Name")) {
      result = ReadString(field, kRecord, "Name", out->mutable_name());
    } else if (EqualFold(key, "Type")) {
      result = ReadString(field, kRecord, "Type", out->mutable_type());
    } else if (EqualFold(key, "Description")) {
      result = ReadString(field, kRecord, "Description", out->mutable_description());
    } else if (EqualFold(key, "IntData")) {
      auto number = ReadInt64(field, kRecord, "IntData");
      if (number) out->set_intdata(*number);
      result = Done(number);
    } else if (EqualFold(key, "StringData")) {
      result = ReadString(field, kRecord, "StringData", out->mutable_stringdata());
    }
    if (!result) return result;
  }
  return {};
}

Result<void> FromJSON(const json& value, MonitorResponse* out) {
  constexpr std::string_view kRecord = "MonitorResponse";
  if (value.is_null()) return {};
  if (!value.is_object()) return std::unexpected(ValueTypeError(value, kRecord));
  for (const auto& [key, field] : value.items()) {
    if (field.is_null()) continue;
    Result<void> result;
    if (EqualFold(key, "Name")) {
      result = ReadString(field, kRecord, "Name", out->mutable_name());
    } else if (EqualFold(key, "Type")) {
      result = ReadString(field, kRecord, "Type", out->mutable_type());
    } else if (EqualFold(key, "Items")) {
      // Each element goes through the MonitorItem overload, so an error inside an item names
      // MonitorItem and its field, not Items.
      result = ReadList<MonitorItem>(field, kRecord, "Items", "[]*ipc.MonitorItem", out->mutable_items());
    }
    if (!result) return result;
  }
  return {};
}

Result<MessageData> ParseMessageData(std::string_view text) {
  return ParseText<MessageData>(text);
}

Result<std::vector<MonitorResponse>> ParseMonitorResponses(std::string_view text) {
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return Fail("invalid JSON text");
  std::vector<MonitorResponse> out;
  // null gives an empty list and no error. A single object is refused, even if it would be a valid
  // report by itself.
  if (value.is_null()) return out;
  if (!value.is_array()) return std::unexpected(ValueTypeError(value, "MonitorResponse"));
  out.reserve(value.size());
  for (const auto& element : value) {
    // One bad element fails the whole call, and the reports read before it are dropped with the
    // local vector.
    if (auto result = FromJSON(element, &out.emplace_back()); !result) return std::unexpected(result.error());
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Each group of three bytes, the last one possibly incomplete, becomes four characters: 4 bytes
  // give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte of 0x80 or above would otherwise
    // extend its sign over the other bytes. The bytes 4D 61 6E form 0x4D616E, which splits into
    // 19, 22, 5 and 46 and gives "TWFu".
    const std::uint32_t n = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                            (static_cast<std::uint8_t>(bytes[i + 1]) << 8) | static_cast<std::uint8_t>(bytes[i + 2]);
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += kBase64Alphabet[(n >> 6) & 63];
    out += kBase64Alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One or two bytes are left and the missing ones count as zero. 4D alone gives "TQ==", and 4D 61
  // gives "TWE=".
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  // Built once, on the first call, and shared by later ones. An entry of -1 marks a byte outside
  // the alphabet, including '=', which the loop handles before it looks here.
  static const std::array<std::int8_t, 256> kValues = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    for (int i = 0; i < 64; ++i) values[static_cast<std::uint8_t>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
    return values;
  }();
  // Line breaks are ignored, as the standard decoder does; everything else must be the alphabet,
  // in groups of four, with '=' padding only at the end.
  std::string clean;
  clean.reserve(text.size());
  for (const char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  const auto illegal = [](std::size_t at) {
    return Fail(internal::gofmt::Sprintf("illegal base64 data at input byte %d", at));
  };
  // An incomplete last group is reported at its start: 6 characters give position 4. Positions
  // count the text after line breaks were taken out. Empty text passes and decodes to an empty
  // string.
  if (clean.size() % 4 != 0) return illegal(clean.size() / 4 * 4);
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int padding = 0;
    std::uint32_t n = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = clean[i + j];
      if (c == '=') {
        // A group needs at least two characters, 12 bits, to yield one byte, so '=' may stand just
        // in the third or fourth place of the last group.
        if (!last || j < 2) return illegal(i + j);
        ++padding;
        // The shift still happens for padding, so that the earlier characters end up at their
        // usual bit positions.
        n <<= 6;
        continue;
      }
      // Refuses a character that follows padding, as in "TQ=A", which fails at position 3.
      if (padding > 0) return illegal(i + j);
      const std::int8_t v = kValues[static_cast<std::uint8_t>(c)];
      if (v < 0) return illegal(i + j);
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>((n >> 16) & 0xff);
    // Each '=' takes one byte off the group. "TQ==" gives n = 0x4D0000 with padding 2, so just the
    // byte 4D is written; "TWE=" writes 4D and 61.
    if (padding < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (padding < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace voq::pkg::ipc
