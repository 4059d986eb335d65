#pragma once
// What every fake service shares: answers scripted per (method, path), and a log of the requests
// received, both safe to use from the test's thread while the service's threads serve.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voq::testing::fakeplatform {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct LoggedRequest {
  std::string method;
  std::string target;  // path and query as received
  std::string path;    // decoded path without the query
  Headers headers;
  std::string body;

  // The first value of a header by case-insensitive name; empty when absent.
  [[nodiscard]] std::string header(std::string_view name) const;
};

struct Answer {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  Headers headers{};
  // Waits this long before answering (cut short when the service stops).
  std::chrono::milliseconds delay{0};
  // Waits until ScriptedRoutes::release() (or the service stops) before answering.
  bool hang = false;

  static Answer Json(int status, std::string body) { return Answer{.status = status, .body = std::move(body)}; }
  static Answer Text(int status, std::string body) {
    return Answer{.status = status, .body = std::move(body), .content_type = "text/plain; charset=utf-8"};
  }
};

// Computes an answer from the request (for fakes that echo or decide by body).
using Responder = std::function<Answer(const LoggedRequest& request)>;

class ScriptedRoutes {
 public:
  // Every request for (method, path) gets this answer from now on. `path` is matched first against
  // the whole target (path with query), then against the path alone.
  void script(const std::string& method, const std::string& path, Answer answer);
  // Requests get these answers in turn; the last one repeats.
  void script_sequence(const std::string& method, const std::string& path, std::vector<Answer> answers);
  void respond(const std::string& method, const std::string& path, Responder responder);
  void unscript(const std::string& method, const std::string& path);
  void clear_scripts();

  // The scripted answer for a request, if any (consumes one answer of a sequence).
  [[nodiscard]] std::optional<Answer> answer_for(const LoggedRequest& request);

  // Logs a request; the result ties a later hold() to releases made after this moment, so a test
  // that waits for the request and then releases never misses it.
  std::uint64_t record(LoggedRequest request);
  [[nodiscard]] std::vector<LoggedRequest> requests() const;
  // The logged requests with this method and path (query ignored).
  [[nodiscard]] std::vector<LoggedRequest> requests(std::string_view method, std::string_view path) const;
  // Blocks until at least `count` requests were logged; false when the timeout passed first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  void clear_log();
  // Called (outside the lock, on the serving thread) for every request as it is logged.
  void set_observer(std::function<void(const LoggedRequest&)> observer);

  // Lets every answer that hangs now go; answers that start hanging later wait for the next call.
  void release();
  // Waits the answer's delay and hang (released by any release() after record() gave `ticket`);
  // false when the routes were stopped meanwhile.
  bool hold(const Answer& answer, std::uint64_t ticket);
  // Ends every wait for good (the service is stopping).
  void stop();

 private:
  struct Script {
    std::vector<Answer> answers;
    std::size_t next = 0;
    Responder responder;
  };
  using Key = std::pair<std::string, std::string>;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<Key, Script> scripts_;
  std::vector<LoggedRequest> log_;
  std::function<void(const LoggedRequest&)> observer_;
  std::uint64_t release_generation_ = 0;
  bool stopped_ = false;
};

}  // namespace voq::testing::fakeplatform
