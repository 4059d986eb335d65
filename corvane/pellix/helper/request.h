#pragma once
// Requests of the tag hub to the platform's loopback API and to protocol services, carrying the
// platform's core token. Every call makes its own connection and has no time limit of its own; it
// ends when its context ends (by default the process-wide core Context), so a stalled peer cannot
// hold up a stop.
#include <optional>
#include <string>
#include <string_view>

#include "internal/task/context.h"

namespace voq::corvane::pellix::helper {

// The reply body and status, whatever the status. A request that could not be made or whose body
// could not be read has status 400 and no body (HttpPut: the error's text as the body).
struct HttpResult {
  std::optional<std::string> body;
  int status = 0;
};

// `address` is host, port, path and any query, without the scheme. GET and POST take the core
// token from a process-wide cache, fetching it when the cache is empty (an empty token is not
// kept); PUT fetches a fresh token on every call and leaves the cache alone.
[[nodiscard]] HttpResult HttpGet(std::string_view address, const voq::internal::task::ContextPtr& context = nullptr);
[[nodiscard]] HttpResult HttpPost(std::string_view address, std::string_view body,
                                  const voq::internal::task::ContextPtr& context = nullptr);
[[nodiscard]] HttpResult HttpPut(std::string_view address, std::string_view body,
                                 const voq::internal::task::ContextPtr& context = nullptr);

// Empties the token cache (for tests that count token fetches).
void ClearCoreTokenCache();

}  // namespace voq::corvane::pellix::helper
