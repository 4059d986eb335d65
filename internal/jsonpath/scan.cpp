/*
 * Validates, skips and decodes JSON text through byte pointers, without building a tree.
 * CheckDocument trims white space and hands the value to CheckValue, which picks a checker by the
 * first byte; a checker returns the position just past what it accepted, or nullptr, and that
 * position feeds the next step. SkipString and SkipValue look only at delimiters, so their bounds
 * are right only in text that passed the check first. AppendUnescaped and KeyEquals turn escaped
 * text into plain bytes, while ParseIndex and PathReader serve the path side.
 */
#include "internal/jsonpath/scan.h"

#include <array>
#include <cstring>

#include "internal/base/text.h"

namespace voq::internal::jsonpath::detail {
namespace {

// Bytes that end the quick run through a string: the quote, the backslash, control characters and
// every byte of a multi-byte UTF-8 sequence (checked one sequence at a time).
constexpr std::array<bool, 256> MakeStringStops() {
  std::array<bool, 256> stops{};
  for (int c = 0; c < 0x20; ++c) stops[c] = true;
  for (int c = 0x80; c < 0x100; ++c) stops[c] = true;
  stops['"'] = true;
  stops['\\'] = true;
  return stops;
}
constexpr std::array<bool, 256> kStringStops = MakeStringStops();

inline bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
inline bool InRange(const char* p, unsigned char low, unsigned char high) {
  const auto c = static_cast<unsigned char>(*p);
  return c >= low && c <= high;
}

using base::HexValue;

// Checks one UTF-8 sequence at p (first byte 0x80 or above); returns its end or nullptr.
const char* CheckUtf8(const char* p, const char* end) {
  const auto c = static_cast<unsigned char>(*p);
  // Only the second byte's range depends on the first byte; later bytes are 80 to BF in every
  // sequence. E0 80 80, for example, fails because E0 asks for A0 or more.
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  std::size_t length = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) second_low = 0xA0;   // overlong
    if (c == 0xED) second_high = 0x9F;  // UTF-16 surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) second_low = 0x90;   // overlong
    if (c == 0xF4) second_high = 0x8F;  // above U+10FFFF
  } else {
    // Continuation bytes without a lead (80 to BF), C0 and C1, which could only start overlong
    // forms, and F5 and above end here.
    return nullptr;
  }
  // Must come before the range tests, which read as far as p + length - 1.
  if (static_cast<std::size_t>(end - p) < length) return nullptr;
  if (!InRange(p + 1, second_low, second_high)) return nullptr;
  for (std::size_t i = 2; i < length; ++i) {
    if (!InRange(p + i, 0x80, 0xBF)) return nullptr;
  }
  return p + length;
}

// p at the opening quote.
const char* CheckString(const char* p, const char* end) {
  ++p;
  for (;;) {
    while (p < end && !kStringStops[static_cast<unsigned char>(*p)]) ++p;
    if (p >= end) return nullptr;
    const char c = *p;
    if (c == '"') return p + 1;
    if (c == '\\') {
      // A backslash in the last position has nothing to escape, and p[1] would lie past the end.
      if (end - p < 2) return nullptr;
      switch (p[1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          p += 2;
          break;
        case 'u':
          if (end - p < 6) return nullptr;
          for (int i = 2; i < 6; ++i) {
            if (HexValue(p[i]) < 0) return nullptr;
          }
          p += 6;
          break;
        default:
          return nullptr;
      }
      continue;
    }
    // The quote and the backslash are dealt with above, so this byte is either a raw control
    // character, which JSON forbids in strings, or the start of a multi-byte sequence.
    if (static_cast<unsigned char>(c) < 0x20) return nullptr;
    p = CheckUtf8(p, end);
    if (p == nullptr) return nullptr;
  }
}

// Bytes after the number are left for the caller to judge. For "01" the result points at the 1,
// and CheckDocument then refuses the text because something is left over.
const char* CheckNumber(const char* p, const char* end) {
  if (p < end && *p == '-') ++p;
  if (p >= end) return nullptr;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (p < end && IsDigit(*p)) ++p;
  } else {
    return nullptr;
  }
  if (p < end && *p == '.') {
    ++p;
    // At least one digit must follow the point, so "1." and "1.e5" both fail.
    if (p >= end || !IsDigit(*p)) return nullptr;
    while (p < end && IsDigit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p >= end || !IsDigit(*p)) return nullptr;
    while (p < end && IsDigit(*p)) ++p;
  }
  return p;
}

// The length test keeps memcmp inside the text. What follows the word is not looked at: "truex"
// returns at the x, which the caller refuses.
const char* CheckLiteral(const char* p, const char* end, std::string_view word) {
  if (static_cast<std::size_t>(end - p) < word.size()) return nullptr;
  if (std::memcmp(p, word.data(), word.size()) != 0) return nullptr;
  return p + word.size();
}

// A member name, the colon and the white space up to the member's value.
const char* CheckMemberHead(const char* p, const char* end) {
  if (p >= end || *p != '"') return nullptr;
  p = CheckString(p, end);
  if (p == nullptr) return nullptr;
  p = SkipSpace(p, end);
  if (p >= end || *p != ':') return nullptr;
  return SkipSpace(p + 1, end);
}

// Encodes one code point as UTF-8, six bits to each continuation byte: 0x20AC becomes E2 82 AC.
// Surrogates are not filtered here, so AppendUnescaped must replace them before the call.
void AppendRune(std::string& out, std::uint32_t rune) {
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

// Reads the four hex digits of a \u escape at p ("\uXXXX"); -1 when they are not there.
long ReadUnicodeEscape(const char* p, const char* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  long value = 0;
  for (int i = 2; i < 6; ++i) {
    const int digit = HexValue(p[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace

// A stack of opening brackets takes the place of recursion. The outer loop reads the start of one
// value, the inner loop handles what comes after a finished one. In [1,[2]] the stack grows to two
// brackets, so depth is 2, and the last bracket empties it and ends the walk.
const char* CheckValue(const char* p, const char* end, std::size_t* depth) {
  // One byte per open container; short nesting stays in the string's own buffer.
  std::string open;
  std::size_t deepest = 0;
  for (;;) {
    // p is at the first byte of a value.
    if (p >= end) return nullptr;
    switch (*p) {
      case '{':
      case '[': {
        const char close = *p == '{' ? '}' : ']';
        // Tested before the push, so exactly kMaxDepth open containers are allowed and one more is
        // refused.
        if (open.size() >= kMaxDepth) return nullptr;
        open.push_back(*p);
        if (open.size() > deepest) deepest = open.size();
        p = SkipSpace(p + 1, end);
        // An empty container is already a complete value, so it goes straight to the closing loop.
        // This is the one place where a closing bracket may stand instead of an entry: in "[1,]"
        // the bracket after the comma reaches CheckNumber and fails.
        if (p < end && *p == close) {
          ++p;
          open.pop_back();
          break;
        }
        if (close == '}') {
          p = CheckMemberHead(p, end);
          if (p == nullptr) return nullptr;
        }
        // p is now at the first entry's value, which the outer loop reads next without passing
        // through the closing loop.
        continue;
      }
      case '"':
        p = CheckString(p, end);
        break;
      case 't':
        p = CheckLiteral(p, end, "true");
        break;
      case 'f':
        p = CheckLiteral(p, end, "false");
        break;
      case 'n':
        p = CheckLiteral(p, end, "null");
        break;
      default:
        p = CheckNumber(p, end);
        break;
    }
    if (p == nullptr) return nullptr;
    // A value is complete: close containers until one goes on with another entry.
    for (;;) {
      if (open.empty()) {
        // Written only once the outermost value is complete; on failure the caller's variable
        // stays as it was.
        if (depth != nullptr) *depth = deepest;
        return p;
      }
      p = SkipSpace(p, end);
      if (p >= end) return nullptr;
      const bool object = open.back() == '{';
      if (*p == ',') {
        p = SkipSpace(p + 1, end);
        if (object) {
          p = CheckMemberHead(p, end);
          if (p == nullptr) return nullptr;
        }
        // Leaves only the inner loop, so the outer one reads the value after the comma.
        break;
      }
      if (*p != (object ? '}' : ']')) return nullptr;
      ++p;
      open.pop_back();
    }
  }
}

// Empty or all-blank text fails because CheckValue finds no first byte. A second value, as in "1
// 2", fails because the text must end after the first.
bool CheckDocument(std::string_view text, std::string_view* value, std::size_t* depth) {
  const char* const end = text.data() + text.size();
  const char* begin = SkipSpace(text.data(), end);
  const char* value_end = CheckValue(begin, end, depth);
  if (value_end == nullptr || SkipSpace(value_end, end) != end) return false;
  if (value != nullptr) *value = std::string_view(begin, static_cast<std::size_t>(value_end - begin));
  return true;
}

namespace {

// Bytes that matter when passing over validated text: string delimiters inside strings, and
// brackets and quotes inside containers. Everything else is skipped in tight loops.
constexpr std::array<bool, 256> MakeStops(std::string_view bytes) {
  std::array<bool, 256> stops{};
  for (const char c : bytes) stops[static_cast<unsigned char>(c)] = true;
  return stops;
}
// Unlike kStringStops, control and non-ASCII bytes are absent here, since validation has already
// settled them.
constexpr std::array<bool, 256> kQuoteStops = MakeStops("\"\\");
constexpr std::array<bool, 256> kContainerStops = MakeStops("\"{}[]");

}  // namespace

const char* SkipString(const char* p, const char* end) {
  ++p;
  for (;;) {
    while (p < end && !kQuoteStops[static_cast<unsigned char>(*p)]) ++p;
    if (p >= end) return end;
    if (*p == '"') return p + 1;
    if (end - p < 2) return end;
    p += 2;
  }
}

const char* SkipValue(const char* p, const char* end) {
  if (p >= end) return end;
  switch (*p) {
    case '"':
      return SkipString(p, end);
    case '{':
    case '[': {
      // The opening bracket at p is counted by the loop itself, so nesting is at least 1 before
      // any closing bracket lowers it. Both kinds share one counter, which is enough when
      // validated text has them paired.
      std::size_t nesting = 0;
      for (;;) {
        while (p < end && !kContainerStops[static_cast<unsigned char>(*p)]) ++p;
        if (p >= end) return end;
        const char c = *p;
        if (c == '"') {
          // Strings are passed as a whole, so brackets inside them, as in {"a":"}"}, do not count.
          p = SkipString(p, end);
          continue;
        }
        if (c == '{' || c == '[') {
          ++nesting;
        } else if (--nesting == 0) {
          return p + 1;
        }
        ++p;
      }
    }
    default:
      while (p < end && *p != ',' && *p != '}' && *p != ']' && !IsSpace(*p)) ++p;
      return p;
  }
}

// Copies runs without a backslash in one go and decodes one escape per round. Output is appended,
// so what out already holds is kept.
void AppendUnescaped(std::string& out, std::string_view content) {
  const char* p = content.data();
  const char* const end = p + content.size();
  while (p < end) {
    const char* run = p;
    while (p < end && *p != '\\') ++p;
    out.append(run, p);
    if (p >= end) break;
    // A lone backslash at the end is dropped.
    if (end - p < 2) {
      ++p;
      break;
    }
    switch (p[1]) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        long rune = ReadUnicodeEscape(p, end);
        if (rune < 0) {
          // Not in validated text; keep whatever follows rather than guess.
          p += 2;
          continue;
        }
        p += 6;
        if (rune >= 0xD800 && rune <= 0xDBFF) {
          const long low = ReadUnicodeEscape(p, end);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
            p += 6;
          } else {
            // p still stands after the first escape, so whatever follows, even another escape, is
            // decoded on its own in the next round.
            rune = 0xFFFD;
          }
        } else if (rune >= 0xDC00 && rune <= 0xDFFF) {
          rune = 0xFFFD;
        }
        AppendRune(out, static_cast<std::uint32_t>(rune));
        continue;
      }
      default:  // \" \\ \/
        out.push_back(p[1]);
        break;
    }
    p += 2;
  }
}

// Without a backslash the raw bytes are the name, so the usual key is compared without a copy.
bool KeyEquals(std::string_view quoted_key, std::string_view name) {
  if (quoted_key.size() < 2) return false;
  const std::string_view content = quoted_key.substr(1, quoted_key.size() - 2);
  if (content.find('\\') == std::string_view::npos) return content == name;
  // An escaped name is never shorter than its text: longer names with escapes can still match.
  if (content.size() < name.size()) return false;
  std::string unescaped;
  AppendUnescaped(unescaped, content);
  return unescaped == name;
}

// Leading zeros are accepted, so "007" gives 7.
std::optional<std::size_t> ParseIndex(std::string_view segment, std::size_t limit) {
  if (segment.empty()) return std::nullopt;
  std::size_t value = 0;
  for (const char c : segment) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
    // Checking after every digit keeps value small enough that the next multiplication by ten
    // cannot wrap under the default limit, however long the segment is.
    if (value > limit) return std::nullopt;
  }
  return value;
}

// A plain segment is a view into the path itself, so the path's text must outlive the reader; a
// segment with a backslash is a view into buffer_, which a later call may overwrite.
bool PathReader::Next(std::string_view& segment) {
  if (done_) return false;
  std::size_t i = 0;
  while (i < rest_.size() && rest_[i] != '.' && rest_[i] != '\\') ++i;
  if (i == rest_.size() || rest_[i] == '.') {
    segment = rest_.substr(0, i);
    if (i == rest_.size()) {
      done_ = true;
    } else {
      // Only the end of the text sets done_, not a dot. The path "a." therefore gives "a" and then
      // an empty segment.
      rest_.remove_prefix(i + 1);
    }
    return true;
  }
  // A name with escapes: build it in the buffer.
  buffer_.assign(rest_.substr(0, i));
  // Escaped dots are consumed inside the loop, so only a bare dot ends the segment: a\.b.c gives
  // "a.b", then "c". A backslash at the very end adds nothing.
  while (i < rest_.size() && rest_[i] != '.') {
    if (rest_[i] == '\\') {
      ++i;
      if (i < rest_.size()) buffer_.push_back(rest_[i++]);
      continue;
    }
    buffer_.push_back(rest_[i++]);
  }
  segment = buffer_;
  if (i >= rest_.size()) {
    done_ = true;
  } else {
    rest_.remove_prefix(i + 1);
  }
  return true;
}

}  // namespace voq::internal::jsonpath::detail
