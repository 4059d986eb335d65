#pragma once
// What the logs may show of documents and URLs that can carry secrets: the query strings of URLs
// (pre-signed links carry their signature there) and the values of members whose names say
// password, secret, token or private key.
#include <string>
#include <string_view>

namespace voq::internal::util {

inline constexpr std::string_view kRedacted = "***";

// The URL with its query string (and fragment) masked: "https://h/p?sig=1" -> "https://h/p?***".
[[nodiscard]] std::string RedactURL(std::string_view url);

// A JSON text for a log line: the values of sensitive members (at any depth) masked, and every
// URL query inside string values masked. Text that is not JSON gets its URL queries masked only.
[[nodiscard]] std::string RedactJSON(std::string_view text);

// True for member names that say password, secret, token or private key (in any case, with or
// without separators: "apiToken", "private_key", "Private-Key").
[[nodiscard]] bool IsSensitiveKey(std::string_view key);

}  // namespace voq::internal::util
