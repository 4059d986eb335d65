/*
 * Writes plain lines to one shared stream. Print, PrintLines and SetOutput use the same State and
 * hold its mutex while they use it, so a redirect cannot fall between choosing the prefix and
 * writing, and lines from several threads do not mix.
 */
#include "internal/plainlog/plainlog.h"

#include <ctime>
#include <mutex>
#include <string>

namespace voq::internal::plainlog {
namespace {

struct State {
  std::mutex mutex;
  std::FILE* stream = stderr;
  bool with_time_prefix = true;
};

State& state() {
  static State instance;
  return instance;
}

}  // namespace

void Print(std::string_view line) {
  std::string text;
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.with_time_prefix) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char prefix[32];
    std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
    text = prefix;
  }
  text.append(line);
  // An empty line without prefix still gives "\n", while "a\n" gets no second line feed.
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), s.stream);
  std::fflush(s.stream);
}

void PrintLines(std::string_view lines) {
  State& s = state();
  if (lines.empty()) return;
  std::string text;
  std::lock_guard lock(s.mutex);
  if (!s.with_time_prefix) {
    text.assign(lines);
    if (text.back() != '\n') text.push_back('\n');
  } else {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char prefix[32];
    const std::size_t length = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
    while (!lines.empty()) {
      const auto end = lines.find('\n');
      // For "a\nb" the second find gives npos, so substr takes the rest and the loop ends; "a\n"
      // leaves nothing over and adds no empty line.
      text.append(prefix, length).append(lines.substr(0, end)).push_back('\n');
      if (end == std::string_view::npos) break;
      lines.remove_prefix(end + 1);
    }
  }
  std::fwrite(text.data(), 1, text.size(), s.stream);
  std::fflush(s.stream);
}

void SetOutput(std::FILE* stream, bool with_time_prefix) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.stream = stream;
  s.with_time_prefix = with_time_prefix;
}

}  // namespace voq::internal::plainlog
