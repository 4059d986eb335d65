#pragma once
// The request that the cloud asks the pass-through to make, and the blacklist entries that no such
// request may match: a path, a method and optional headers.
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace voq::plugin::apiv1 {

struct APIv1Entry {
  std::string Path;
  std::string Method;
  std::vector<std::map<std::string, std::string>> Headers;
};

// Decodes a payload into the entry and checks it: "path" required, "method" required and one of
// PATCH, POST, PUT, GET, DELETE (exact case), and no header with an empty name or value. The first
// failure is returned: the decoder's error, the validation lines, or "invalid headers input".
[[nodiscard]] Result<> APIV1Validator(std::string_view payload, APIv1Entry& entry);

// Fills the entry from a decoded value without checking its fields. Keys match exactly or else
// regardless of case; null leaves a field as it is; a value of another kind is the decoder's error.
[[nodiscard]] Result<> DecodeEntry(const nlohmann::json& value, APIv1Entry& entry);

}  // namespace voq::plugin::apiv1
