/*
 * Parses integers, floats and booleans from text by the rules of Go's strconv and words failures
 * the same way. Both integer parsers share ParseUnsigned, which picks the base from the prefix;
 * the signed one strips the sign first and applies the int64 limits afterwards. Floats are tried
 * as special spellings, then checked for syntax, stripped of underscores and given to strtod.
 * Errors quote the complete input, sign and prefix included.
 */
#include "corvane/pellix/providers/go_numbers.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "internal/gofmt/gofmt.h"

namespace voq::corvane::pellix::providers {
namespace {

using voq::internal::gofmt::Sprintf;

constexpr std::string_view kSyntax = "invalid syntax";
constexpr std::string_view kRange = "value out of range";

// The function argument is the Go name shown in the message, not the C++ one.
std::unexpected<Error> NumError(std::string_view function, std::string_view text, std::string_view reason) {
  return std::unexpected(Error(Sprintf("strconv.%s: parsing %q: %s", function, text, reason)));
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsHexDigit(char c) {
  return IsDigit(c) || (Lower(c) >= 'a' && Lower(c) <= 'f');
}

// Underscores only between digits, or right after a base prefix.
bool UnderscoreOK(std::string_view s) {
  // Holds the class of the previous character: '^' at the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else. So "0x_1" and "1_000" pass, while "_1", "1__0",
  // "1_" and "1_.5" fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    // Letters a to f count as digits only after 0x; in a decimal float the "e" is a separator, so
    // "1_e5" fails.
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (IsDigit(s[i]) || (hex && IsHexDigit(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// On a range error the value is the largest uint64, which ParseIntBase0 relies on.
struct Unsigned {
  std::uint64_t value = 0;
  std::string_view error;  // empty, kSyntax or kRange
};

Unsigned ParseUnsigned(std::string_view s) {
  if (s.empty()) return {0, kSyntax};
  // Kept with its prefix, because UnderscoreOK needs it to allow an underscore right after "0x".
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // At least one character must follow the prefix. A bare "0x" falls to the octal branch, where
    // "x" is no digit, and fails as syntax.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A leading zero alone means octal: "010" is 8 and "08" is a syntax error. For "0" nothing
      // remains to read and the result is 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The smallest n for which n * base no longer fits. In base 10 it is 1844674407370955162, so the
  // test before the multiplication stops the product from wrapping.
  const std::uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char c : s) {
    unsigned digit = 0;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (IsDigit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      // Letters up to z get a value of 10 to 35, and the comparison with the base then rejects
      // those that don't belong.
      digit = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return {0, kSyntax};
    }
    if (digit >= base) return {0, kSyntax};
    if (n >= cutoff) return {kMax, kRange};
    n *= base;
    const std::uint64_t next = n + digit;
    // The product fits but the sum may wrap: 18446744073709551610 + 5 is the maximum, while + 6
    // wraps to 0 and is caught as smaller than n.
    if (next < n) return {kMax, kRange};
    n = next;
  }
  if (underscores && !UnderscoreOK(whole)) return {0, kSyntax};
  return {n, {}};
}

// Go's special spellings: an optionally signed "inf" or "infinity", or "nan"; all of the text.
bool Special(std::string_view s, double& out) {
  if (s.empty()) return false;
  double sign = 1;
  std::string_view rest = s;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    // Reached only without a sign, so "+nan" is not special and later fails the syntax check.
    rest.remove_prefix(1);
  } else if (s.size() == 3 && Lower(s[0]) == 'n' && Lower(s[1]) == 'a' && Lower(s[2]) == 'n') {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // Lowers the first argument only, so the second must be given in lower case.
  const auto equal = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (Lower(a[i]) != b[i]) return false;
    }
    return true;
  };
  if (equal(rest, "inf") || equal(rest, "infinity")) {
    out = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

// The syntax of Go's floating-point literals (without the special spellings).
bool FloatSyntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (i + 1 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool digits = false;
  bool dot = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') continue;
    if (c == '.') {
      if (dot) return false;
      dot = true;
      continue;
    }
    if (hex ? IsHexDigit(c) : IsDigit(c)) {
      digits = true;
      continue;
    }
    // The first character outside the mantissa must be the exponent letter, tested below.
    break;
  }
  // Refuses "." and "+", which have no digit; "1." and ".5" pass.
  if (!digits) return false;
  if (i == s.size()) return !hex;  // a hexadecimal mantissa needs its "p" exponent
  if (Lower(s[i]) != (hex ? 'p' : 'e')) return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool exponentDigits = false;
  for (; i < s.size(); ++i) {
    if (s[i] == '_') continue;
    if (!IsDigit(s[i])) return false;
    exponentDigits = true;
  }
  // An exponent letter needs a digit after it, so "1e" and "1e+" fail.
  return exponentDigits;
}

}  // namespace

Result<std::uint64_t> ParseUintBase0(std::string_view text) {
  const Unsigned parsed = ParseUnsigned(text);
  if (!parsed.error.empty()) return NumError("ParseUint", text, parsed.error);
  return parsed.value;
}

Result<std::int64_t> ParseIntBase0(std::string_view text) {
  if (text.empty()) return NumError("ParseInt", text, kSyntax);
  std::string_view rest = text;
  bool negative = false;
  if (rest[0] == '+') {
    rest.remove_prefix(1);
  } else if (rest[0] == '-') {
    negative = true;
    rest.remove_prefix(1);
  }
  const Unsigned parsed = ParseUnsigned(rest);
  // Only a syntax error is handled here. A range error carries the maximum uint64, which is over
  // both limits below and is reported there.
  if (parsed.error == kSyntax) return NumError("ParseInt", text, kSyntax);
  // 2^63 is the size of the lowest int64 but one more than the highest, so "-9223372036854775808"
  // parses and the same digits without a sign are out of range.
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  if (!negative && parsed.value >= kCutoff) return NumError("ParseInt", text, kRange);
  if (negative && parsed.value > kCutoff) return NumError("ParseInt", text, kRange);
  if (negative)
    return parsed.value == kCutoff ? std::numeric_limits<std::int64_t>::min()
                                   : -static_cast<std::int64_t>(parsed.value);
  return static_cast<std::int64_t>(parsed.value);
}

Result<double> ParseFloat64(std::string_view text) {
  double special = 0;
  if (Special(text, special)) return special;
  // Must come before strtod, which would also take leading white space and a hexadecimal number
  // without an exponent.
  if (!FloatSyntax(text)) return NumError("ParseFloat", text, kSyntax);
  std::string clean;
  if (text.find('_') != std::string_view::npos) {
    if (!UnderscoreOK(text)) return NumError("ParseFloat", text, kSyntax);
    for (const char c : text) {
      if (c != '_') clean += c;
    }
  } else {
    clean = text;
  }
  // strtod sets errno on a range problem but doesn't clear it on success, so an old value would
  // mislead the test below.
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return NumError("ParseFloat", text, kSyntax);
  // ERANGE can also mean a result too small to hold. Only overflow is an error: "1e400" fails,
  // while "1e-400" gives the tiny or zero value strtod returns.
  if (errno == ERANGE && std::isinf(value)) return NumError("ParseFloat", text, kRange);
  return value;
}

Result<bool> ParseBool(std::string_view text) {
  // Takes these exact spellings and no other mix of case: "tRUE" and "yes" are syntax errors.
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return NumError("ParseBool", text, kSyntax);
}

}  // namespace voq::corvane::pellix::providers
