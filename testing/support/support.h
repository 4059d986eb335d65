#pragma once
// Small helpers shared by the tests: polling with a bound, and a log sink whose lines can be read
// back while other threads log.
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace voq::testing::support {

// Polls until pred holds; gives up after a generous bound so a fault fails instead of hanging. The
// bound is only a fault's: with the whole suite running at once under the sanitizers a worker took
// more than 20 s to connect.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Keeps every formatted line, so that a test can see what left no other trace.
class LogLines : public spdlog::sinks::base_sink<std::mutex> {
 public:
  bool Contains(const std::string& text) {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::size_t Count(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) ++count;
    }
    return count;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    lines_.emplace_back(formatted.data(), formatted.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

}  // namespace voq::testing::support
