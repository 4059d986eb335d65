#pragma once
// A connection id names the plugins' per-connection files (<id>.json, <id>.db): it must be one
// path component, or a header or a stored record could make a plugin write or remove elsewhere.
#include <string_view>

namespace voq::internal::util {

// True for a non-empty text of [A-Za-z0-9._-] other than "." and "..".
[[nodiscard]] bool ValidConnectionID(std::string_view id);

}  // namespace voq::internal::util
