#pragma once
// Plain JSON requests to the cloud's service API and to the URLs that the cloud hands over. Each
// call has its own client (no time limit) and verifies TLS servers against the system pool.
#include <map>
#include <string>
#include <string_view>

#include "internal/httpclient/client.h"

namespace voq::internal::util {

// (status, body, error): status 400 and the transport's error when no answer arrived; for a status
// outside 200 to 299 the error "code:%d, msg:%s" (or "code: %d" with an empty body when the body
// could not be read).
[[nodiscard]] httpclient::Reply HTTPRequest(std::string_view method, std::string_view url, std::string_view body);

// As HTTPRequest, but the connection may stay open, and each header of the map is sent as one more
// value of its name in canonical form (a "content-type" entry becomes a second Content-Type).
[[nodiscard]] httpclient::Reply HTTPRequestV2(std::string_view method, std::string_view url, std::string_view body,
                                              const std::map<std::string, std::string>& headers);

// A header name in canonical form ("content-type" -> "Content-Type"); names with characters that
// cannot be in a header name are left as they are.
[[nodiscard]] std::string CanonicalHeaderKey(std::string_view name);

}  // namespace voq::internal::util
