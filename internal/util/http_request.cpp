/*
 * Builds a JSON request, sends it and folds every outcome into one reply of status, body and
 * error. Both public calls go through Send and differ only in keep-alive and extra headers. Header
 * names from the caller are brought to canonical form on the way.
 */
#include "internal/util/http_request.h"

#include <cctype>
#include <cstring>

#include "internal/gofmt/gofmt.h"

namespace voq::internal::util {
namespace {

httpclient::Reply Send(std::string_view method, std::string_view url, std::string_view body, bool keep_alive,
                       const std::map<std::string, std::string>& extra_headers) {
  httpclient::Request request{
      .method = std::string(method),
      .url = std::string(url),
      .headers = {{"Content-Type", "application/json"}},
      .keep_alive = keep_alive,
  };
  // Appended, not replaced: the default Content-Type stays first.
  for (const auto& [name, value] : extra_headers) request.headers.emplace_back(CanonicalHeaderKey(name), value);
  if (!body.empty()) request.body = std::string(body);
  auto answer = httpclient::Do(request);
  if (!answer) return {400, "", answer.error()};
  const int status = answer->status;
  if (status >= 200 && status <= 299) return {status, std::move(answer->body), std::nullopt};
  // Tested before the longer message is built, so a partly read body is not reported as the
  // server's text.
  if (answer->body_error) return {status, "", gofmt::Errorf("code: %d", status)};
  // Built before the return below moves the body away.
  Error error = gofmt::Errorf("code:%d, msg:%s", status, answer->body);
  return {status, std::move(answer->body), std::move(error)};
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // strchr also finds the terminating NUL of its list, so a zero byte has to be ruled out first.
    if (!std::isalnum(u) && (u == 0 || std::strchr("!#$%&'*+-.^_`|~", u) == nullptr)) return std::string(name);
  }
  std::string key(name);
  bool upper = true;
  for (char& c : key) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    // The letter after a hyphen starts a new word: "x-api-KEY" becomes "X-Api-Key".
    upper = c == '-';
  }
  return key;
}

httpclient::Reply HTTPRequest(std::string_view method, std::string_view url, std::string_view body) {
  return Send(method, url, body, false, {});
}

httpclient::Reply HTTPRequestV2(std::string_view method, std::string_view url, std::string_view body,
                                const std::map<std::string, std::string>& headers) {
  return Send(method, url, body, true, headers);
}

}  // namespace voq::internal::util
