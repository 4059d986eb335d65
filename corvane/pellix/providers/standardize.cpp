/*
 * Turns the text in an access request's DataValue into a typed JSON number or boolean, chosen by
 * the request's DataType. The request is rewritten in place and only after parsing and the range
 * checks have succeeded, so an error leaves the original text there. A type name outside the
 * handled ones passes through unchanged and counts as success. Text that cannot be parsed comes
 * back as an error result, while a value that is not a string is thrown as a RoutePanic.
 */
#include <cmath>
#include <string>

#include "corvane/pellix/helper/module.h"
#include "corvane/pellix/providers/go_numbers.h"
#include "corvane/pellix/providers/protocol.h"
#include "internal/gofmt/gofmt.h"

namespace voq::corvane::pellix::providers {
namespace {

using model::JsonValue;

bool OneOf(std::string_view type, std::initializer_list<std::string_view> names) {
  for (const auto name : names) {
    if (type == name) return true;
  }
  return false;
}

// The text a conversion starts from; a value of any other kind is a fault of the request.
const std::string& TextOf(const JsonValue& value) {
  if (!value.is_string()) {
    const std::string kind = value.is_null() ? "nil" : std::string(value.kind_name());
    throw helper::RoutePanic(
        voq::internal::gofmt::Sprintf("interface conversion: interface {} is %s, not string", kind));
  }
  return value.string();
}

// A number that the payload cannot carry as JSON.
Result<> Unsupported(double value) {
  // NaN has to be tested first: it compares false with 0 and would otherwise be reported as -Inf.
  if (std::isnan(value)) return Fail("json: unsupported value: NaN");
  return Fail(value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
}

}  // namespace

Result<> standardizeDataValue(model::AccessData& request) {
  const std::string& type = request.DataType;
  if (OneOf(type, {"int", "int8", "int16", "int32", "int64"})) {
    auto parsed = ParseIntBase0(TextOf(request.DataValue));
    if (!parsed) return std::unexpected(parsed.error());
    request.DataValue = JsonValue::Int(*parsed);
  } else if (OneOf(type, {"uint", "uint8", "uint16", "uint32", "uint64"})) {
    auto parsed = ParseUintBase0(TextOf(request.DataValue));
    if (!parsed) return std::unexpected(parsed.error());
    request.DataValue = JsonValue::Uint(*parsed);
  } else if (type == "float") {
    auto parsed = ParseFloat64(TextOf(request.DataValue));
    if (!parsed) return std::unexpected(parsed.error());
    // Narrowing comes before the finite test. "1e39" is finite as a double but beyond the range of
    // float, so it becomes infinite here and is refused.
    const auto narrowed = static_cast<float>(*parsed);
    if (!std::isfinite(narrowed)) return Unsupported(narrowed);
    request.DataValue = JsonValue::Float(narrowed);
  } else if (type == "double") {
    auto parsed = ParseFloat64(TextOf(request.DataValue));
    if (!parsed) return std::unexpected(parsed.error());
    if (!std::isfinite(*parsed)) return Unsupported(*parsed);
    request.DataValue = JsonValue::Double(*parsed);
  } else if (type == "boolean") {
    auto parsed = ParseBool(TextOf(request.DataValue));
    if (!parsed) return std::unexpected(parsed.error());
    request.DataValue = JsonValue(*parsed);
  }
  return {};
}

}  // namespace voq::corvane::pellix::providers
