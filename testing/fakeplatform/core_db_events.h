#pragma once
// The core database's change-event stream of the fake core API: GET "/api/v1/core-db" (the agent
// asks with "?event=true") is held open as a chunked 200 answer until the test cuts it, and the
// test pushes lines ("data:{...}", "event: x", blank lines) to every open stream.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "testing/fakeplatform/service.h"

namespace voq::testing::fakeplatform {

class CoreDbEvents {
 public:
  // Adds the stream route to the service's router.
  explicit CoreDbEvents(ScriptedService& core);
  CoreDbEvents(const CoreDbEvents&) = delete;
  CoreDbEvents& operator=(const CoreDbEvents&) = delete;

  // Writes the text as it is to every open stream (push_line adds the line feed).
  void push(const std::string& text);
  void push_line(const std::string& line) { push(line + "\n"); }
  // Ends every open stream (the client reads the end of the body).
  void cut();
  // From now on requests are answered with this status and a short body instead of a stream;
  // 0 serves streams again.
  void refuse(int status);

  // Streams open now, and every stream ever opened.
  [[nodiscard]] std::size_t open_streams() const;
  [[nodiscard]] std::size_t opened_streams() const;
  // Blocks until at least `count` streams are open; false after the timeout.
  bool wait_open(std::size_t count, std::chrono::milliseconds timeout) const;

  // Ends every stream for good (the service is stopping).
  void stop();

 private:
  struct Stream {
    std::string pending;
    bool cut = false;
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Stream*> streams_;
  std::size_t opened_ = 0;
  int refuse_status_ = 0;
  bool stopped_ = false;
};

}  // namespace voq::testing::fakeplatform
