#pragma once
// A library logger whose lines a test can read back while other threads log.
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/pkg/orvanta/logger.h"

namespace voq::corvane::pkg::bootstrap {

class TestLog {
 public:
  TestLog() : logger_(true, [this](std::string_view line) { Add(line); }) {}
  const orvanta::LibLogger& logger() const { return logger_; }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // How many lines hold every one of the texts.
  int Count(std::string_view text) {
    std::lock_guard lock(mutex_);
    int count = 0;
    for (const auto& line : lines_) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
  }
  bool Has(std::string_view text) { return Count(text) > 0; }
  // The index of the first line with the text after `from`, or -1.
  int Find(std::string_view text, int from = -1) {
    std::lock_guard lock(mutex_);
    for (int n = from + 1; n < static_cast<int>(lines_.size()); ++n) {
      if (lines_[n].find(text) != std::string::npos) return n;
    }
    return -1;
  }

 private:
  void Add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
  orvanta::LibLogger logger_;
};

// Everything written to a file so far (a tmpfile that stands for standard output).
inline std::string ReadAll(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  return text;
}

}  // namespace voq::corvane::pkg::bootstrap
