#pragma once
// Calls to the platform's REST API (by origin and bearer token) and to its services on Unix
// sockets. Every call makes its own connection, asks the peer to close it, and shares nothing.
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/httpclient/client.h"
#include "internal/task/context.h"

namespace voq::corvane::pkg::orvanta {

// The platform API a request goes to.
enum class OriginType { originCore, originApp, originInternal };

// "originCore", "originApp", "originInternal"; empty for a value outside the table.
[[nodiscard]] std::string ToString(OriginType origin);
// The origin's base URL, e.g. http://127.0.0.1:59000/api/v1; empty for a value outside the table.
[[nodiscard]] std::string BaseURL(OriginType origin);

// (status, answer text, error): status 400 when no answer arrived, 500 when it could not be read.
using Reply = ::voq::internal::httpclient::Reply;

// Joins URL pieces: with nothing between them when the second piece begins with "/", else with "/"
// between each pair. Only the second piece is looked at.
[[nodiscard]] std::string PathJoin(const std::vector<std::string>& pieces);

// The error text of a failed answer: for status 400 the JSON text at error.message without a
// leading "invalid input, err: ", when present; the whole body in every other case.
[[nodiscard]] std::string GetErrorMessage(int status, std::string_view body);

// One call to a platform REST API. Without a context (null) the call is bounded by the defaults'
// request bound (60 s); a given context is used as it is. The headers "Content-Type:
// application/json" and "Authorization: Bearer <token>" go on every request, also with an empty
// token. An empty body sends none.
[[nodiscard]] Reply Request(const ::voq::internal::task::ContextPtr& context, OriginType origin, std::string_view token,
                            std::string_view method, std::string_view path, std::string_view body);

// One call to a service on a Unix socket: "http://unix" + path, no headers of its own, bounded to
// 10 s and by the context. Sending or reading failures give status 500.
[[nodiscard]] Reply UnixHttp(const ::voq::internal::task::ContextPtr& context, std::string_view socket_path,
                             std::string_view method, std::string_view path, std::string_view body);

// POST "/services/auth" on the authentication service's socket for a service name, with no time
// limit but the context's. The raw exchange, so that callers can report each way it fails: an error
// naming the socket when no answer arrived; the answer's body_error when it arrived but was not read
// whole.
[[nodiscard]] Result<::voq::internal::httpclient::Response> PostServiceAuth(
    std::string_view name, const ::voq::internal::task::ContextPtr& context = nullptr);
// The token in an authentication answer: the text at data.token, empty when absent.
[[nodiscard]] std::string TokenFromAuthReply(std::string_view body);

// A fresh core token from the authentication service; empty on any failure (nothing is logged or
// cached).
[[nodiscard]] std::string GetCoreTokenV2();

}  // namespace voq::corvane::pkg::orvanta
