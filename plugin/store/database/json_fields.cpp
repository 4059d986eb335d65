/*
 * Compares record keys and builds the errors for values of the wrong kind; both error builders
 * take the kind's wording from one helper, so they differ only in naming a field.
 */
#include "plugin/store/database/json_fields.h"

#include <cctype>

#include "internal/gofmt/gofmt.h"

namespace voq::plugin::store::database {
namespace {

std::string KindName(const nlohmann::json& value) {
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "bool";
  if (value.is_object()) return "object";
  if (value.is_array()) return "array";
  // The number's own text goes in: 300 gives "number 300".
  if (value.is_number()) return "number " + value.dump();
  // Null ends up here, since no test above matches it.
  return "value";
}

}  // namespace

bool SameKey(std::string_view a, std::string_view b) {
  // Equal lengths also keep b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Without the casts, a byte above 0x7f could reach tolower as a negative int, which is
    // undefined.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

Error FieldTypeError(const nlohmann::json& value, std::string_view field, std::string_view type) {
  return internal::gofmt::Errorf("json: cannot unmarshal %s into Go struct field %s of type %s", KindName(value), field,
                                 type);
}

Error ValueTypeError(const nlohmann::json& value, std::string_view type) {
  return internal::gofmt::Errorf("json: cannot unmarshal %s into Go value of type %s", KindName(value), type);
}

}  // namespace voq::plugin::store::database
