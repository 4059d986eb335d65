#pragma once
// Text helpers that every layer of the agent needs; this folder depends on nothing else of ours, so
// that the lowest libraries (the platform client, the MQTT client, the fakes) can use it too.
#include <string>
#include <string_view>

namespace voq::internal::base {

// ASCII white space as Go's strings.TrimSpace knows it.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";

// Without the leading and trailing characters that are in cutset (Go's strings.Trim).
[[nodiscard]] std::string_view TrimSet(std::string_view text, std::string_view cutset);
// Without leading and trailing white space (kSpace).
[[nodiscard]] inline std::string_view TrimSpace(std::string_view text) {
  return TrimSet(text, kSpace);
}

// ASCII case-insensitive comparisons (Go's strings.EqualFold for ASCII text, such as header names).
[[nodiscard]] bool EqualFold(std::string_view a, std::string_view b);
[[nodiscard]] bool StartsWithNoCase(std::string_view text, std::string_view prefix);

// A text as a log line may carry it: whole up to `limit` bytes, else its first bytes (never half a
// UTF-8 character) followed by "... (N bytes)" with its whole size. What a client sends can be
// megabytes; the log keeps enough to recognise it.
inline constexpr std::size_t kLogTextLimit = 1024;
[[nodiscard]] std::string ClipForLog(std::string_view text, std::size_t limit = kLogTextLimit);

// The value of one hexadecimal digit of either case, or -1 for any other character.
[[nodiscard]] int HexValue(char c);

// A system error's text in the agent's wording: the C library's text with a lower-case first letter
// ("no such file or directory"), as Go prints an errno. Safe on any thread.
[[nodiscard]] std::string ErrnoText(int error_number);
// "<operation> <path>: <errno text>", the form of Go's *os.PathError ("open /x: permission denied").
[[nodiscard]] std::string PathErrorText(std::string_view operation, std::string_view path, int error_number);

}  // namespace voq::internal::base
