#pragma once
// Reading the store's JSON records field by field, the way the platform's decoders do: keys match in
// any letter case, and a value of the wrong kind is an error in the decoders' words.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace voq::plugin::store::database {

// Names compare without regard to ASCII letter case.
[[nodiscard]] bool SameKey(std::string_view a, std::string_view b);

// "json: cannot unmarshal <kind> into Go struct field <field> of type <type>"; field is the record
// and field name, as "Disk.total".
[[nodiscard]] Error FieldTypeError(const nlohmann::json& value, std::string_view field, std::string_view type);
// "json: cannot unmarshal <kind> into Go value of type <type>".
[[nodiscard]] Error ValueTypeError(const nlohmann::json& value, std::string_view type);

}  // namespace voq::plugin::store::database
