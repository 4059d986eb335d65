#pragma once
// The plugin's per-connection files: JSON with two-space indentation and no final newline, mode
// 0644, written through a temporary file so that a reader (or a crash) never meets half a file.
#include <nlohmann/json.hpp>
#include <string>

#include "internal/base/file.h"
#include "internal/errors/error.h"

namespace voq::plugin::store {

// The file text of a value: two-space indentation, <, > and & escaped as \u003c and so on.
[[nodiscard]] std::string IndentedJSON(const nlohmann::ordered_json& value);

using internal::base::ReadFile;
using internal::base::WriteFileAtomic;

}  // namespace voq::plugin::store
