#include "internal/base/text.h"

#include <cctype>
#include <cstring>
#include <string>

namespace voq::internal::base {

std::string_view TrimSet(std::string_view text, std::string_view cutset) {
  const auto first = text.find_first_not_of(cutset);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(cutset) - first + 1);
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

std::string ClipForLog(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  // Back to the start of a character: continuation bytes are 10xxxxxx.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "... (" + std::to_string(text.size()) + " bytes)";
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithNoCase(a, b);
}

std::string ErrnoText(int error_number) {
  // strerror keeps its text in a buffer that every thread shares; the GNU strerror_r returns either
  // its own constant text or the one it wrote into ours.
  char buffer[256];
  std::string text = ::strerror_r(error_number, buffer, sizeof buffer);
  if (!text.empty()) text.front() = static_cast<char>(std::tolower(static_cast<unsigned char>(text.front())));
  return text;
}

std::string PathErrorText(std::string_view operation, std::string_view path, int error_number) {
  std::string text(operation);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrnoText(error_number);
  return text;
}

}  // namespace voq::internal::base
