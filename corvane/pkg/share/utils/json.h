#pragma once
// JSON decoded and encoded the way the agent's documents have always been: decoded values keep
// every number as a double (so 1 and 1.0 are one value, and integers past 2^53 round), and encoded
// text is compact, with object members in byte order, <, > and & escaped as \u003c style, and
// numbers in their shortest form (fixed notation between 1e-6 and 1e21, an exponent outside).
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace voq::corvane::pkg::share::utils {

// The decoded value, or the decoder's error ("unexpected end of JSON input", "invalid character
// 'x' at offset 3", ...).
[[nodiscard]] Result<nlohmann::json> DecodeJSON(std::string_view text);

// The kind of a value as decoders name it in their errors: "object", "array", "string", "number",
// "bool" or "null".
[[nodiscard]] const char* KindName(const nlohmann::json& value);

// A number in plain decimal notation with the fewest digits that read back the same, never with an
// exponent (1e21 is "1000000000000000000000"); none for NaN and the infinities.
[[nodiscard]] std::optional<std::string> PlainFloat(double value);

}  // namespace voq::corvane::pkg::share::utils
