#pragma once
// JSON decoded and encoded again the way the cloud's peers expect a document to look (Go's
// encoding/json form, internal/gofmt/json_encode.h).
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace voq::connections::aws {

// Decodes text and encodes it again; the error is the decoder's.
Result<std::string> ReencodeJSON(std::string_view text);

}  // namespace voq::connections::aws
