#pragma once
// JSON decoded and encoded again the way the cloud's peers expect a document to look: compact,
// object members in sorted key order, <, > and & escaped as \u003c style, numbers in their
// shortest form (floats in fixed notation between 1e-6 and 1e21, otherwise with an exponent).
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace voq::connections::aws {

std::string EncodeJSON(const nlohmann::json& value);

// Decodes text and encodes it again; the error is the decoder's.
Result<std::string> ReencodeJSON(std::string_view text);

}  // namespace voq::connections::aws
