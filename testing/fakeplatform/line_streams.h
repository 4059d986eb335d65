#pragma once
// Long-lived chunked answers that a test writes lines into: the platform's event streams (the core
// database's change events, the audit events). serve() holds a request open as a 200 stream until
// the test cuts it or the service stops; push() writes text to every stream open at that moment.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "internal/web/web.h"

namespace voq::testing::fakeplatform {

class LineStreams {
 public:
  LineStreams() = default;
  LineStreams(const LineStreams&) = delete;
  LineStreams& operator=(const LineStreams&) = delete;

  // Answers the call: a stream, or the refusal status with a short body.
  void serve(internal::web::Call& call);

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
  // Blocks until at least `count` streams were ever opened; false after the timeout.
  bool wait_opened(std::size_t count, std::chrono::milliseconds timeout) const;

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
