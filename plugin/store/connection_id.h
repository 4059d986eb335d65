#pragma once
// A connection id names the store's files (<id>.json, <id>.db): it must be one path component.
#include <string_view>

namespace voq::plugin::store {

// True for a non-empty text of [A-Za-z0-9._-] other than "." and "..".
[[nodiscard]] bool ValidConnectionID(std::string_view id);

}  // namespace voq::plugin::store
