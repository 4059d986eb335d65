#pragma once
// Small text helpers shared by the HTTP framework's sources.
#include <string>
#include <string_view>

namespace voq::internal::web::detail {

// A system error's text in the wording the rest of the agent uses ("address already in use").
std::string ErrnoText(int error);
std::string Lower(std::string_view text);
// Without leading and trailing blanks and tabs, as header values are compared.
std::string_view TrimBlanks(std::string_view text);
// Whether a comma-separated header list (as Connection) holds the token, compared case-insensitively.
bool HasToken(std::string_view list, std::string_view token);

}  // namespace voq::internal::web::detail
