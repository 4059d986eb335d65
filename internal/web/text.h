#pragma once
// Small text helpers shared by the HTTP framework's sources.
#include <string_view>

namespace voq::internal::web::detail {

// The blanks HTTP allows around header values and list items: only spaces and tabs, never line ends.
inline constexpr std::string_view kBlanks = " \t";
// Whether a comma-separated header list (as Connection) holds the token, compared case-insensitively.
bool HasToken(std::string_view list, std::string_view token);

}  // namespace voq::internal::web::detail
