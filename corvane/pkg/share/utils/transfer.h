#pragma once
// One HTTP exchange over libcurl whose body is handed over as it arrives, for whole-file transfers
// that must not sit in memory. The agent's HTTP client collects bodies or lines; a download needs
// the raw bytes, and a watchdog on another thread that can cut a transfer off as a Go client closes
// a response body under a reader.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/error.h"
#include "internal/task/context.h"

namespace voq::corvane::pkg::share::utils {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Lets another thread end a running exchange at once, the way closing a response body ends the
// read in progress.
class Cutter {
 public:
  // Ends the exchange running now, or the next one to start.
  void cut();
  [[nodiscard]] bool cut_off() const { return cut_.load(); }

  // Used by the exchange: the wake function runs on cut() while it is attached.
  void attach(std::function<void()> wake);
  void detach();

 private:
  std::atomic<bool> cut_{false};
  std::mutex mutex_;
  std::function<void()> wake_;
};

struct Exchange {
  std::string method = "GET";
  std::string url{};
  HeaderList headers{};
  std::optional<std::string> body{};
  // Go's default transport takes proxies from the environment; download transports never do.
  bool environment_proxy = false;
  ::voq::internal::task::ContextPtr context{};  // ending it ends the exchange; null for none
  // CA certificates (PEM file) trusted besides the system pool; empty for the system pool alone.
  std::string ca_file{};
  Cutter* cutter = nullptr;
  // Runs once the final status line and headers are in; false ends the exchange without an error.
  std::function<bool(int status)> on_head{};
  // Receives the body as it arrives; an error ends the exchange with that error as the body error.
  // Without it the body is collected in Outcome::body.
  std::function<Result<>(std::string_view data)> on_data{};
};

struct Outcome {
  int status = 0;
  std::string status_text{};  // "201 Created": the code and the reason the server gave
  std::string body{};         // only when the exchange had no on_data
  // The status and headers arrived but the body did not arrive whole.
  std::optional<Error> body_error{};
};

// The text of a request that cannot be built (a URL that does not parse, a bad method); none when it
// can. The wording follows the agent's other request errors: parse "<url>": <reason>.
[[nodiscard]] std::optional<Error> CheckRequest(std::string_view method, std::string_view url);

// Runs the exchange. An error means no answer arrived; its text names the operation and the URL:
// Get "http://...": <reason>.
[[nodiscard]] Result<Outcome> Perform(const Exchange& exchange);

}  // namespace voq::corvane::pkg::share::utils
