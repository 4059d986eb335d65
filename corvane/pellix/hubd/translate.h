#pragma once
// Turning a published JSON value into the native value that a tag type wants. Numbers arrive as
// their decimal text (see model::JsonValue) and are parsed only here, at the width of the type.
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/pellix/model/json_value.h"
#include "vartek/value.h"

namespace voq::corvane::pellix::hubd {

// What translate gives: a native number or byte list, or the value passed on unchanged.
using Translated = std::variant<model::JsonValue, std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t,
                                std::uint16_t, std::uint32_t, std::uint64_t, float, double, std::vector<std::uint8_t>>;

// The code that a publish uses for a type name: the fourteen names, "int" as int64, "uint" as
// uint64, and 241 for anything else (which the tag client refuses).
inline constexpr std::uint16_t kUnknownPublishType = 241;
[[nodiscard]] std::uint16_t PublishTypeCode(std::string_view dataType);

// A number with an integer code is parsed at that width and signedness; with 9 or 10 as a 32- or
// 64-bit float. A number that does not parse gives 0; one out of range gives the nearest limit
// (infinity for the floats). A text with code 12 or 13 is decoded as hexadecimal when it is
// hexadecimal. Everything else passes unchanged.
[[nodiscard]] Translated translate(const model::JsonValue& value, std::uint32_t code);

// Whether a published value of this JSON kind can be a value of the type: a number or a boolean
// (as 1 or 0) for "boolean" and the numeric types, a text or a number for "string", a text for
// "bytearray" and "raw". A list or an object never is (the tag client would store an
// empty value in its place); the unknown type's code is left to the tag client, which refuses it.
[[nodiscard]] bool KindFits(const model::JsonValue& value, std::uint16_t code);

// The tag client's value of a translated value (NewValue): a number passed on unchanged counts as
// its text.
[[nodiscard]] vartek::Value ToBusValue(const Translated& value);

}  // namespace voq::corvane::pellix::hubd
