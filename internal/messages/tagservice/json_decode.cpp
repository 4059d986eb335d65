/*
 * Turns single JSON values into strings, booleans and integers, or into an error that names the
 * field, the wanted type and the kind of value found. The readers check the kind first and build
 * their errors through TypeError, which takes its word for the kind from KindName. None of them
 * accepts null, so a caller that lets null leave a field alone has to test for it first.
 */
#include "internal/messages/tagservice/json_decode.h"

#include "internal/gofmt/gofmt.h"
#include "internal/gofmt/json_encode.h"

namespace voq::internal::messages::tagservice {
namespace {

using gofmt::EncodeJSON;

std::string KindName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::number_float:
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      // A number brings its own text into the message, so -1 reads as "number -1".
      return "number " + EncodeJSON(value);
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "value";
  }
}

}  // namespace

Error TypeError(const nlohmann::json& value, std::string_view path, std::string_view type) {
  return gofmt::Errorf("json: cannot unmarshal %s into Go struct field %s of type %s", KindName(value), path, type);
}

Error ValueTypeError(const nlohmann::json& value, std::string_view type) {
  return gofmt::Errorf("json: cannot unmarshal %s into Go value of type %s", KindName(value), type);
}

Result<std::string> ReadString(const nlohmann::json& value, std::string_view path) {
  if (!value.is_string()) return std::unexpected(TypeError(value, path, "string"));
  return value.get<std::string>();
}

Result<bool> ReadBool(const nlohmann::json& value, std::string_view path) {
  if (!value.is_boolean()) return std::unexpected(TypeError(value, path, "bool"));
  return value.get<bool>();
}

Result<std::int64_t> ReadInt(const nlohmann::json& value, std::string_view path, std::string_view type) {
  // nlohmann's is_number_integer also holds for unsigned values, so these are tested first; one
  // above INT64_MAX, such as 9223372036854775808, falls through to the error. A float such as 1.0
  // is refused too.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(number);
  } else if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  return std::unexpected(TypeError(value, path, type));
}

Result<std::uint64_t> ReadUint64(const nlohmann::json& value, std::string_view path) {
  // The parser stores non-negative integers as unsigned, so a parsed -1 fails here.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  return std::unexpected(TypeError(value, path, "uint64"));
}

}  // namespace voq::internal::messages::tagservice
