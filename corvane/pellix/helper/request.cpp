/*
 * Sends JSON requests over HTTP with the platform's core token and folds each outcome into an
 * HttpResult. GET and POST share a token cached for the whole process, while PUT fetches a new one
 * on every call. A request that fails without a complete reply is reported as status 400, the same
 * number a remote server may send.
 */
#include "corvane/pellix/helper/request.h"

#include <mutex>

#include "corvane/pellix/core/context.h"
#include "corvane/pkg/orvanta/request.h"
#include "internal/httpclient/client.h"

namespace voq::corvane::pellix::helper {
namespace {

namespace httpclient = voq::internal::httpclient;
namespace task = voq::internal::task;

// Guards g_token and is never held during a fetch, so a slow token request does not block callers
// that only read the cache.
std::mutex g_tokenMutex;
std::string g_token;

task::ContextPtr Bound(const task::ContextPtr& context) {
  return context ? context : core::InitContext().GetContext();
}

// The platform's core token, as GetCoreTokenV2 fetches it, bound to the context.
std::string FetchCoreToken(const task::ContextPtr& context) {
  auto answer = pkg::orvanta::PostServiceAuth("core", context);
  // Every failure becomes an empty string, which the cache takes to mean "no token".
  if (!answer || answer->status != 200 || answer->body_error) return {};
  return pkg::orvanta::TokenFromAuthReply(answer->body);
}

std::string CachedCoreToken(const task::ContextPtr& context) {
  {
    std::lock_guard lock(g_tokenMutex);
    if (!g_token.empty()) return g_token;
  }
  std::string token = FetchCoreToken(context);
  // An empty token is not stored, so the next call tries the fetch again.
  if (token.empty()) return token;
  std::lock_guard lock(g_tokenMutex);
  // Two callers may both find the cache empty and fetch; the first to store wins, and the later
  // one returns the stored token instead of its own.
  if (g_token.empty()) g_token = token;
  return g_token;
}

Result<httpclient::Response> Send(std::string_view method, std::string_view address, const std::string& token,
                                  std::optional<std::string> body, const task::ContextPtr& context) {
  httpclient::Request request{
      .method = std::string(method),
      .url = "http://" + std::string(address),
      .headers = {{"Content-Type", "application/json"}, {"Authorization", " Bearer " + token}},
      .body = std::move(body),
      .keep_alive = false,
      .context = context,
  };
  auto answer = httpclient::Do(request);
  if (!answer) return answer;
  // A reply whose body broke off counts as a failure, even if its status was 200.
  if (answer->body_error) return std::unexpected(*answer->body_error);
  return answer;
}

}  // namespace

HttpResult HttpGet(std::string_view address, const task::ContextPtr& context) {
  const auto bound = Bound(context);
  auto answer = Send("GET", address, CachedCoreToken(bound), std::nullopt, bound);
  // The missing body is what separates this local failure from a real 400, which carries the
  // remote body.
  if (!answer) return HttpResult{std::nullopt, 400};
  return HttpResult{std::move(answer->body), answer->status};
}

HttpResult HttpPost(std::string_view address, std::string_view body, const task::ContextPtr& context) {
  const auto bound = Bound(context);
  auto answer = Send("POST", address, CachedCoreToken(bound), std::string(body), bound);
  if (!answer) return HttpResult{std::nullopt, 400};
  return HttpResult{std::move(answer->body), answer->status};
}

HttpResult HttpPut(std::string_view address, std::string_view body, const task::ContextPtr& context) {
  const auto bound = Bound(context);
  auto answer = Send("PUT", address, FetchCoreToken(bound), std::string(body), bound);
  // Unlike GET and POST, the failure's text goes into the body.
  if (!answer) return HttpResult{answer.error().message(), 400};
  return HttpResult{std::move(answer->body), answer->status};
}

void ClearCoreTokenCache() {
  // The cached token is kept until this runs; no reply status drops it.
  std::lock_guard lock(g_tokenMutex);
  g_token.clear();
}

}  // namespace voq::corvane::pellix::helper
