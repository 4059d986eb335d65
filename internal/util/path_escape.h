#pragma once
// The one escaping of URL path segments and query values that the agent's requests use.
#include <string>
#include <string_view>

namespace voq::internal::util {

// One URL path segment or query value: every byte outside the unreserved characters (letters,
// digits, "-", ".", "_", "~") percent-encoded, so an id or a name can never add a segment, a query
// member or a dot segment to the request ("." and ".." are encoded whole).
[[nodiscard]] std::string EscapeSegment(std::string_view text);

}  // namespace voq::internal::util
