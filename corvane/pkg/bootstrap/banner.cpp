/*
 * Builds the framed banners in memory and writes each with a single call, and dumps the calling
 * thread's stack.
 */
#include "corvane/pkg/bootstrap/banner.h"

#include <execinfo.h>
#include <unistd.h>

namespace voq::corvane::pkg::bootstrap {
namespace {

std::string Rule(std::string_view left, std::string_view right) {
  std::string line(left);
  // The character takes three bytes in UTF-8, so it is appended as a string; 56 of them make 168
  // bytes.
  for (int n = 0; n < 56; ++n) line += "═";
  line += right;
  return line;
}

}  // namespace

std::string Banner(std::string_view middle) {
  std::string text = "\n";
  text += Rule("╔", "╗");
  text += '\n';
  text += middle;
  text += '\n';
  text += Rule("╚", "╝");
  text += '\n';
  return text;
}

void PrintBanner(std::FILE* out, std::string_view middle) {
  const std::string text = Banner(middle);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

void PrintStack() {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  // The trace goes straight to the descriptor, so buffered text is flushed first to keep the
  // order.
  std::fflush(stderr);
  ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
}

}  // namespace voq::corvane::pkg::bootstrap
