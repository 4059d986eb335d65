#pragma once
// One HTTP exchange of the whole-file transfers, over the agent's HTTP client with a byte sink:
// the body is handed over as it arrives and never has to sit in memory whole.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/error.h"
#include "internal/httpclient/client.h"
#include "internal/task/context.h"

namespace voq::corvane::pkg::share::utils {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Exchange {
  std::string method = "GET";
  std::string url{};
  // A header that would split the request or that no server could read is dropped rather than sent.
  HeaderList headers{};
  std::optional<std::string> body{};
  // When not empty, a multipart form whose file parts are read from their files as the request goes
  // out, in place of body.
  std::vector<::voq::internal::httpclient::FormPart> form{};
  // Go's default transport takes proxies from the environment; download transports never do.
  bool environment_proxy = false;
  // Ending it, from any thread, ends the exchange at once (a download's watchdog does so through a
  // context of its own); null for none.
  ::voq::internal::task::ContextPtr context{};
  // CA certificates (PEM file) trusted besides the system pool; empty for the system pool alone.
  std::string ca_file{};
  // Runs once the final status line and headers are in; false ends the exchange without an error.
  std::function<bool(int status)> on_head{};
  // Receives the body as it arrives; an error ends the exchange with that error as the body error.
  // Without it the body is collected in Outcome::body.
  std::function<Result<>(std::string_view data)> on_data{};
  // The most body bytes taken; 0: no bound. An answer that declares more ends at its head, one that
  // brings more ends before the byte past the bound is handed over (Outcome::too_large).
  std::uint64_t max_body_bytes = 0;
};

struct Outcome {
  int status = 0;
  std::string status_text{};  // "201 Created": the code and the reason the server gave
  std::string body{};         // only when the exchange had no on_data
  // The status and headers arrived but the body did not arrive whole.
  std::optional<Error> body_error{};
  // The body was refused for its size (body_error says why).
  bool too_large = false;
};

// The text of a request that cannot be built (a URL that does not parse, a bad method); none when it
// can. The wording follows the agent's other request errors: parse "<url>": <reason>.
[[nodiscard]] std::optional<Error> CheckRequest(std::string_view method, std::string_view url);

// Runs the exchange. An error means no answer arrived; its text names the operation and the URL:
// Get "http://...": <reason>. The exchange is taken by value so that a large body is moved, not copied.
[[nodiscard]] Result<Outcome> Perform(Exchange exchange);

}  // namespace voq::corvane::pkg::share::utils
