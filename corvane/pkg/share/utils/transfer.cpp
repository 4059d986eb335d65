#include "corvane/pkg/share/utils/transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "internal/httpclient/client.h"

namespace voq::corvane::pkg::share::utils {
namespace {

namespace httpclient = voq::internal::httpclient;

struct UrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

}  // namespace

std::optional<Error> CheckRequest(std::string_view method, std::string_view url) {
  if (!httpclient::IsToken(method)) return Error("net/http: invalid method \"" + std::string(method) + "\"");
  const std::string quoted = "parse \"" + std::string(url) + "\": ";
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return Error(quoted + "net/url: invalid control character in URL");
  }
  if (url.empty()) return Error(quoted + "empty url");
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return Error(quoted + "out of memory");
  const std::string text(url);
  const CURLUcode code =
      curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE);
  if (code != CURLUE_OK) {
    std::string reason = curl_url_strerror(code);
    if (!reason.empty()) reason.front() = static_cast<char>(std::tolower(static_cast<unsigned char>(reason.front())));
    return Error(quoted + reason);
  }
  return std::nullopt;
}

Result<Outcome> Perform(Exchange exchange) {
  httpclient::Request request{.method = exchange.method,
                              .url = exchange.url,
                              .body = std::move(exchange.body),
                              .environment_proxy = exchange.environment_proxy,
                              .tls = {.ca_file = exchange.ca_file},
                              .context = exchange.context};
  request.form = std::move(exchange.form);
  for (auto& [name, value] : exchange.headers) {
    if (httpclient::IsValidHeader(name, value)) request.headers.emplace_back(std::move(name), std::move(value));
  }
  httpclient::BodySink sink{.on_data = exchange.on_data};
  if (exchange.on_head) {
    sink.on_head = [&exchange](const httpclient::Response& head) { return exchange.on_head(head.status); };
  }
  auto response = httpclient::Receive(request, sink);
  if (!response) return std::unexpected(response.error());
  return Outcome{.status = response->status,
                 .status_text = std::move(response->status_text),
                 .body = std::move(response->body),
                 .body_error = std::move(response->body_error)};
}

}  // namespace voq::corvane::pkg::share::utils
