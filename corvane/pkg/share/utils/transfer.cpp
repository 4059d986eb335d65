/*
 * Checks a request before it is sent and carries out one HTTP exchange with an optional limit on
 * the body's size. Perform turns an Exchange into the client's request and a sink of callbacks,
 * hands both to httpclient::Receive, and gathers the result in an Outcome. With a limit set, its
 * own callbacks wrap the caller's and count the bytes. CheckRequest stands apart: Perform does not
 * call it, so a caller that wants its error texts calls it first, as DownloadFile does.
 */
#include "corvane/pkg/share/utils/transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "internal/httpclient/client.h"

namespace voq::corvane::pkg::share::utils {
namespace {

namespace httpclient = voq::internal::httpclient;

// Lets unique_ptr free the URL handle on each way out of CheckRequest.
struct UrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// The body length the answer declares; none without a Content-Length that is a decimal number.
// A number too long for 64 bits is as good as endless.
std::optional<std::uint64_t> DeclaredLength(const httpclient::Response& head) {
  const std::string value = head.Header("Content-Length");
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  // 20000000000000000000 does not fit in 64 bits; giving the largest value makes it exceed any
  // smaller limit, where "none" would let the answer through to the byte count.
  if (error == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return length;
}

}  // namespace

std::optional<Error> CheckRequest(std::string_view method, std::string_view url) {
  if (!httpclient::IsToken(method)) return Error("net/http: invalid method \"" + std::string(method) + "\"");
  const std::string quoted = "parse \"" + std::string(url) + "\": ";
  // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
  // control characters. This test precedes the parser, so such a URL gets this text and not
  // curl's.
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return Error(quoted + "net/url: invalid control character in URL");
  }
  if (url.empty()) return Error(quoted + "empty url");
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return Error(quoted + "out of memory");
  const std::string text(url);
  // The flags let through schemes that this curl cannot fetch and URLs with spaces, so the check
  // is about form and not about whether the transfer can work.
  const CURLUcode code =
      curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE);
  if (code != CURLUE_OK) {
    std::string reason = curl_url_strerror(code);
    // curl's texts begin with a capital letter, which is lowered because the text continues a
    // sentence after the colon.
    if (!reason.empty()) reason.front() = static_cast<char>(std::tolower(static_cast<unsigned char>(reason.front())));
    return Error(quoted + reason);
  }
  return std::nullopt;
}

// The exchange is taken by value, so its body, form and headers can be moved out. Its callbacks
// stay in place, because the sink refers to them while Receive runs.
Result<Outcome> Perform(Exchange exchange) {
  httpclient::Request request{.method = exchange.method,
                              .url = exchange.url,
                              .body = std::move(exchange.body),
                              .environment_proxy = exchange.environment_proxy,
                              .tls = {.ca_file = exchange.ca_file},
                              .context = exchange.context};
  request.form = std::move(exchange.form);
  for (auto& [name, value] : exchange.headers) {
    // A header that fails the client's check is left out without an error, and the request still
    // goes out.
    if (httpclient::IsValidHeader(name, value)) request.headers.emplace_back(std::move(name), std::move(value));
  }
  httpclient::BodySink sink{.on_data = exchange.on_data};
  if (exchange.on_head) {
    sink.on_head = [&exchange](const httpclient::Response& head) { return exchange.on_head(head.status); };
  }
  // The bound is checked twice: on the length an answer declares, so that a huge body is refused
  // before its first byte, and on what arrives, as a length may be absent or false.
  const std::uint64_t bound = exchange.max_body_bytes;
  std::optional<Error> too_large;
  std::uint64_t received = 0;
  std::string collected;
  if (bound > 0) {
    sink.on_head = [&exchange, &too_large, bound](const httpclient::Response& head) {
      // The caller's own refusal comes first, so an answer it turns down for its status is not
      // reported as too large, whatever length it declares.
      if (exchange.on_head && !exchange.on_head(head.status)) return false;
      const auto declared = DeclaredLength(head);
      if (declared && *declared > bound) {
        too_large = Error("download too large: the answer declares " + std::to_string(*declared) +
                          " bytes, more than the limit of " + std::to_string(bound) + " bytes");
        return false;
      }
      return true;
    };
    sink.on_data = [&exchange, &too_large, &received, &collected, bound](std::string_view data) -> Result<> {
      received += data.size();
      // With a limit of 10 and pieces of 6 and 6 bytes, the count reaches 12 at the second piece,
      // which is refused whole: the caller has seen just the first 6. A body of exactly 10 bytes
      // passes.
      if (received > bound) {
        too_large = Error("download too large: the body runs past the limit of " + std::to_string(bound) + " bytes");
        return std::unexpected(*too_large);
      }
      if (exchange.on_data) return exchange.on_data(data);
      // With the limit's own callback installed, a caller without on_data gets its body from this
      // string, which is why the outcome below picks between it and the response's body.
      collected.append(data);
      return {};
    };
  }
  auto response = httpclient::Receive(request, sink);
  if (!response) return std::unexpected(response.error());
  Outcome outcome{.status = response->status,
                  .status_text = std::move(response->status_text),
                  .body = bound > 0 && !exchange.on_data ? std::move(collected) : std::move(response->body),
                  .body_error = std::move(response->body_error)};
  // The flag and the error are set together, and callers such as DownloadFile rely on that: they
  // read body_error as soon as too_large is true. The status stays the one the peer sent, so a
  // refused download can still show 200.
  if (too_large) {
    outcome.too_large = true;
    outcome.body_error = std::move(too_large);
  }
  return outcome;
}

}  // namespace voq::corvane::pkg::share::utils
