#pragma once
// Byte-level walks under the path reader and editor. There are two kinds: a validating walk for
// text from outside, which trusts nothing, and fast walks for text that already passed validation.
// Every walk stays inside [begin, end) whatever the bytes are, and none of them recurses, so a
// hostile document can neither overrun its buffer nor the stack.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace voq::internal::jsonpath::detail {

// Deeper documents are refused. Go's decoder stops at the same depth; the bound also keeps the
// recursive consumers of what we accept (serialisers, jq) well inside their stacks.
inline constexpr std::size_t kMaxDepth = 10000;

inline std::string_view Range(const char* begin, const char* end) {
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

inline bool IsSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

inline const char* SkipSpace(const char* p, const char* end) {
  while (p < end && IsSpace(*p)) ++p;
  return p;
}

// Validates one value starting at p (no white space before it). Returns the end of the value, or
// nullptr when the bytes there are not one well-formed value (RFC 8259, UTF-8 checked). `depth`
// receives the deepest nesting met: 0 for a scalar, 1 for a flat object or array.
const char* CheckValue(const char* p, const char* end, std::size_t* depth = nullptr);

// Validates a whole document: one value with optional white space around it. On success `value`
// (when given) is the value without that white space.
bool CheckDocument(std::string_view text, std::string_view* value = nullptr, std::size_t* depth = nullptr);

// Fast walks for validated text. p points at the opening quote; the result is past the closing one.
const char* SkipString(const char* p, const char* end);
// p points at the first byte of a value; the result is just past it.
const char* SkipValue(const char* p, const char* end);

// One member of an object or element of an array, as the walk over a container meets it.
struct Entry {
  std::size_t index = 0;
  const char* separator = nullptr;  // the comma before this entry; nullptr for the first
  std::string_view key;             // the member name with its quotes; empty for array elements
  const char* value_begin = nullptr;
  const char* value_end = nullptr;
};

// Calls fn(const Entry&) for each entry of the object or array whose opening bracket is at `open`;
// fn returns false to stop. Returns the closing bracket when every entry was visited, nullptr when
// fn stopped the walk or the text is malformed.
template <class Fn>
const char* WalkEntries(const char* open, const char* end, Fn&& fn) {
  if (open >= end || (*open != '{' && *open != '[')) return nullptr;
  const bool object = *open == '{';
  const char close = object ? '}' : ']';
  const char* p = SkipSpace(open + 1, end);
  if (p < end && *p == close) return p;
  Entry entry;
  for (;;) {
    if (object) {
      if (p >= end || *p != '"') return nullptr;
      const char* key_end = SkipString(p, end);
      entry.key = std::string_view(p, static_cast<std::size_t>(key_end - p));
      p = SkipSpace(key_end, end);
      if (p >= end || *p != ':') return nullptr;
      p = SkipSpace(p + 1, end);
    }
    if (p >= end) return nullptr;
    entry.value_begin = p;
    entry.value_end = SkipValue(p, end);
    if (!fn(static_cast<const Entry&>(entry))) return nullptr;
    p = SkipSpace(entry.value_end, end);
    if (p >= end) return nullptr;
    if (*p == close) return p;
    if (*p != ',') return nullptr;
    entry.separator = p;
    ++entry.index;
    p = SkipSpace(p + 1, end);
  }
}

// Appends the content of a JSON string (the text between its quotes) with escapes resolved. A
// \u escape that is half of a surrogate pair without its other half becomes U+FFFD, as in Go.
void AppendUnescaped(std::string& out, std::string_view content);

// Whether a quoted member name (as Entry::key holds it) names `name`.
bool KeyEquals(std::string_view quoted_key, std::string_view name);

// A segment of decimal digits as an array index; nothing for any other segment or one above `limit`.
std::optional<std::size_t> ParseIndex(std::string_view segment, std::size_t limit = SIZE_MAX / 16);

// Reads a dotted path one segment at a time: "." separates members, and a backslash takes the
// next character literally ("\." is a dot inside a name, "\\" a backslash).
class PathReader {
 public:
  explicit PathReader(std::string_view path) : rest_(path), done_(path.empty()) {}

  // The next segment; valid until the following call. False when no segment is left.
  bool Next(std::string_view& segment);
  [[nodiscard]] bool AtEnd() const { return done_; }

 private:
  std::string_view rest_;
  bool done_;
  std::string buffer_;
};

}  // namespace voq::internal::jsonpath::detail
