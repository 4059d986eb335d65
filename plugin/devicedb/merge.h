#pragma once
// The deep merge that combines reported and desired fragments: incoming members laid over a
// target object, objects merged member by member, arrays replaced or appended.
#include <nlohmann/json.hpp>

#include "internal/errors/error.h"

namespace voq::plugin::devicedb {

enum class MergeMode {
  Replace,  // an incoming array replaces the target's member
  Append,   // an incoming array is appended to the target's array
};

// Merges the incoming object into the target (a null or absent target becomes an empty object
// first). In appending mode an array meeting a member of another kind stops the merge with an
// error; what was merged before stays merged.
[[nodiscard]] Result<> mergeJSON(nlohmann::json& target, const nlohmann::json& incoming, MergeMode mode);

}  // namespace voq::plugin::devicedb
