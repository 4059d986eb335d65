#pragma once
// JSON written the way Go's encoding/json writes it, which is what the cloud side's decoders, the
// message groups' users and the platform's peers expect a body to look like: compact, object members in sorted key
// order, <, > and & escaped as \u003c style, invalid UTF-8 replaced, integers as they are, floating-point numbers in
// their shortest form (fixed notation between 1e-6 and 1e21, else an exponent such as 1e-7 or 1e+21, never a trailing
// ".0"). NaN and the infinities have no JSON form; they are written as null so that one such value never makes a whole
// body unwritable.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace voq::internal::gofmt {

std::string EncodeJSON(const nlohmann::json& value);
// Appends the encoding to out.
void AppendJSON(const nlohmann::json& value, std::string& out);
// Appends a JSON string literal of text.
void AppendJSONString(std::string_view text, std::string& out);
// Appends a floating-point number (the text of JSONFloat).
void AppendJSONFloat(double value, std::string& out);

// Turns every integer inside value into a floating-point number, the way a decoder into untyped
// values reads numbers.
void NumbersToFloat(nlohmann::json& value);

}  // namespace voq::internal::gofmt
