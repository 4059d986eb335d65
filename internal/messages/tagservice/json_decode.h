#pragma once
// Small helpers for reading the message records from decoded JSON with the rules of the cloud
// side's decoder: keys match in any letter case, unknown keys are skipped, null leaves a field as
// it is, and a value of the wrong kind is an error naming the field.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/errors/error.h"

namespace voq::internal::messages::tagservice {

// "json: cannot unmarshal <kind> into Go struct field <path> of type <type>".
Error TypeError(const nlohmann::json& value, std::string_view path, std::string_view type);
// "json: cannot unmarshal <kind> into Go value of type <type>": a whole document of the wrong kind.
Error ValueTypeError(const nlohmann::json& value, std::string_view type);

// The key names the field, ignoring letter case.
[[nodiscard]] inline bool KeyIs(std::string_view key, std::string_view field) {
  return base::EqualFold(key, field);
}

Result<std::string> ReadString(const nlohmann::json& value, std::string_view path);
Result<bool> ReadBool(const nlohmann::json& value, std::string_view path);
// Integral numbers within the type's range only; type is "int" or "int64".
Result<std::int64_t> ReadInt(const nlohmann::json& value, std::string_view path, std::string_view type = "int");
Result<std::uint64_t> ReadUint64(const nlohmann::json& value, std::string_view path);

}  // namespace voq::internal::messages::tagservice
