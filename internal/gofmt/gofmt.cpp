/*
 * Turns values into text in two styles: printf formats with Go's verbs, and JSON string or plain
 * decimal forms. Format walks the format string once, fills a Spec for each directive and hands it
 * with the next argument to FormatOne, which picks a printer by verb and by the alternative the
 * Arg holds; a value that suits its verb then goes through Pad for the width. Mismatches, missing
 * arguments and oversized widths become %! markers in the output, not errors. ToText gives the
 * default form that %s, the markers and non-numeric %v share.
 */
#include "internal/gofmt/gofmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace voq::internal::gofmt {
namespace {

// Widths and precisions from this on are refused.
constexpr int kMaxWidth = 1000000;

// One parsed directive. A width or precision of -1 means none was given, which differs from 0:
// %.0f prints no decimals, %f prints six.
struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1;
  int precision = -1;
  char verb = 'v';
};

// Brings text up to the width; longer text is returned whole, never cut. The minus flag wins over
// zero, and zeros go in only for numeric text, after the sign: -5 at %05d becomes -0005.
std::string Pad(std::string text, const Spec& spec, bool numeric) {
  if (spec.width < 0 || static_cast<int>(text.size()) >= spec.width) return text;
  std::size_t fill = static_cast<std::size_t>(spec.width) - text.size();
  if (spec.minus) return text + std::string(fill, ' ');
  if (spec.zero && numeric) {
    std::size_t sign = (!text.empty() && (text[0] == '-' || text[0] == '+' || text[0] == ' ')) ? 1 : 0;
    return text.substr(0, sign) + std::string(fill, '0') + text.substr(sign);
  }
  return std::string(fill, ' ') + text;
}

// The case numbers are the positions of the alternatives in Arg::Value, so a change to that order
// must be repeated here and in ToText.
std::string TypeName(const Arg::Value& v) {
  switch (v.index()) {
    case 0: return "<nil>";
    case 1: return "bool";
    case 2: return "int";
    case 3: return "uint";
    case 4: return "float64";
    case 5: return "string";
    case 6: return "*errors.errorString";
    case 7: return "time.Duration";
    default: return "[]interface {}";
  }
}

std::string BadVerb(char verb, const Arg& arg) {
  if (std::holds_alternative<Arg::Nil>(arg.value())) return std::string("%!") + verb + "(<nil>)";
  return std::string("%!") + verb + "(" + TypeName(arg.value()) + "=" + ToText(arg) + ")";
}

// Takes sign and magnitude apart because the lowest int64 has no positive counterpart in int64.
// Precision zeros go in first, then the 0x prefix, then the sign, each to the left of the one
// before: 255 at %+#.4x is +0x00ff.
std::string Integer(std::uint64_t magnitude, bool negative, const Spec& spec, int base, bool upper) {
  char digits[80];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, magnitude, base);
  std::string text(digits, end);
  if (upper) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (spec.precision >= 0 && static_cast<int>(text.size()) < spec.precision) {
    text.insert(0, static_cast<std::size_t>(spec.precision) - text.size(), '0');
  }
  if (spec.sharp && base == 16) text.insert(0, upper ? "0X" : "0x");
  if (negative) {
    text.insert(0, "-");
  } else if (spec.plus) {
    text.insert(0, "+");
  } else if (spec.space) {
    text.insert(0, " ");
  }
  // A given precision switches zero padding off: 5 at %08.3d is 005 behind five blanks.
  return Pad(text, spec, spec.precision < 0);
}

// snprintf of one float verb with a literal format each, so that the compiler checks them all.
int PrintFloat(char* out, std::size_t size, char conv, int precision, double value) {
  switch (conv) {
    case 'e':
      return std::snprintf(out, size, "%.*e", precision, value);
    case 'E':
      return std::snprintf(out, size, "%.*E", precision, value);
    case 'f':
      return std::snprintf(out, size, "%.*f", precision, value);
    case 'F':
      return std::snprintf(out, size, "%.*F", precision, value);
    case 'G':
      return std::snprintf(out, size, "%.*G", precision, value);
    default:
      return std::snprintf(out, size, "%.*g", precision, value);
  }
}

// NaN and infinities get Go's spelling. %v, and %g without a precision, use the shortest form that
// reads back the same; everything else goes to printf, with precision 6 unless one is given.
std::string FloatWith(double value, const Spec& spec) {
  std::string text;
  if (std::isnan(value)) {
    text = "NaN";
  } else if (std::isinf(value)) {
    text = value > 0 ? "+Inf" : "-Inf";
  } else if (spec.verb == 'v' || ((spec.verb == 'g' || spec.verb == 'G') && spec.precision < 0)) {
    text = FormatFloat(value);
  } else {
    const char conv = spec.verb == 'v' ? 'g' : spec.verb;
    const int precision = spec.precision < 0 ? 6 : spec.precision;
    // Whole, however many digits: %f of 1e308 alone has 309 before the point.
    const int length = PrintFloat(nullptr, 0, conv, precision, value);
    if (length > 0) {
      // The first call only measured the text. The second needs one byte more for the terminating
      // zero that snprintf writes, and the last resize drops that byte again.
      text.resize(static_cast<std::size_t>(length) + 1);
      PrintFloat(text.data(), text.size(), conv, precision, value);
      text.resize(static_cast<std::size_t>(length));
    }
  }
  if (spec.plus && !text.empty() && text[0] != '-' && text[0] != '+') text.insert(0, "+");
  if (spec.space && !text.empty() && text[0] != '-' && text[0] != '+') text.insert(0, " ");
  return Pad(text, spec, true);
}

// Bytes from 0x80 on pass through unchanged, so UTF-8 text stays readable; control bytes without a
// short escape become \x and two digits, as 0x1b gives \x1b.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
          out += buffer;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string Hex(std::string_view s, bool upper) {
  static const char* lower_digits = "0123456789abcdef";
  static const char* upper_digits = "0123456789ABCDEF";
  const char* digits = upper ? upper_digits : lower_digits;
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Numbers under %v go through FloatWith or Integer so that flags and precision apply to them;
// other values take their default text. The remaining verbs test which alternative the Arg holds
// and end in BadVerb when it does not suit.
std::string FormatOne(const Arg& arg, const Spec& spec) {
  const Arg::Value& v = arg.value();
  const char verb = spec.verb;
  if (verb == 'v') {
    if (const auto* d = std::get_if<double>(&v)) return FloatWith(*d, spec);
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
      bool negative = *i < 0;
      // Negates in unsigned arithmetic, which wraps, where negating the lowest int64 would
      // overflow: -9223372036854775808 gives 9223372036854775808.
      std::uint64_t magnitude = negative ? (~static_cast<std::uint64_t>(*i) + 1) : static_cast<std::uint64_t>(*i);
      return Integer(magnitude, negative, spec, 10, false);
    }
    if (const auto* u = std::get_if<std::uint64_t>(&v)) return Integer(*u, false, spec, 10, false);
    return Pad(ToText(arg), spec, false);
  }
  switch (verb) {
    case 'd':
    case 'x':
    case 'X':
    case 'o':
    case 'b': {
      int base = verb == 'd' ? 10 : verb == 'o' ? 8 : verb == 'b' ? 2 : 16;
      if (const auto* i = std::get_if<std::int64_t>(&v)) {
        bool negative = *i < 0;
        std::uint64_t magnitude = negative ? (~static_cast<std::uint64_t>(*i) + 1) : static_cast<std::uint64_t>(*i);
        return Integer(magnitude, negative, spec, base, verb == 'X');
      }
      if (const auto* u = std::get_if<std::uint64_t>(&v)) return Integer(*u, false, spec, base, verb == 'X');
      if (const auto* d = std::get_if<Duration>(&v)) {
        bool negative = d->nanoseconds < 0;
        std::uint64_t magnitude = negative ? (~static_cast<std::uint64_t>(d->nanoseconds) + 1)
                                           : static_cast<std::uint64_t>(d->nanoseconds);
        return Integer(magnitude, negative, spec, base, verb == 'X');
      }
      if (base == 16) {
        if (const auto* s = std::get_if<std::string>(&v)) return Pad(Hex(*s, verb == 'X'), spec, false);
      }
      if (const auto* list = std::get_if<Arg::List>(&v)) {
        std::string out = "[";
        for (std::size_t i = 0; i < list->size(); ++i) {
          if (i) out += " ";
          // Elements keep flags and precision but not the width, which pads the finished list
          // once: {1, 2} at %8.2d is [01 02] behind one blank.
          Spec inner = spec;
          inner.width = -1;
          out += FormatOne((*list)[i], inner);
        }
        return Pad(out + "]", spec, false);
      }
      return BadVerb(verb, arg);
    }
    case 's': {
      if (std::holds_alternative<std::string>(v) || std::holds_alternative<Error>(v) ||
          std::holds_alternative<Duration>(v) || std::holds_alternative<Arg::List>(v)) {
        std::string text = ToText(arg);
        if (spec.precision >= 0 && static_cast<int>(text.size()) > spec.precision) text.resize(spec.precision);
        return Pad(text, spec, false);
      }
      return BadVerb(verb, arg);
    }
    case 'q': {
      if (const auto* s = std::get_if<std::string>(&v)) return Pad(Quote(*s), spec, false);
      if (const auto* e = std::get_if<Error>(&v)) return Pad(Quote(e->message()), spec, false);
      return BadVerb(verb, arg);
    }
    case 't': {
      if (const auto* b = std::get_if<bool>(&v)) return Pad(*b ? "true" : "false", spec, false);
      return BadVerb(verb, arg);
    }
    case 'c': {
      if (const auto* i = std::get_if<std::int64_t>(&v)) return Pad(std::string(1, static_cast<char>(*i)), spec, false);
      return BadVerb(verb, arg);
    }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G': {
      if (const auto* d = std::get_if<double>(&v)) return FloatWith(*d, spec);
      return BadVerb(verb, arg);
    }
    default:
      return BadVerb(verb, arg);
  }
}

}  // namespace

std::string FormatDuration(std::int64_t ns) {
  if (ns == 0) return "0s";
  bool negative = ns < 0;
  std::uint64_t u = negative ? (~static_cast<std::uint64_t>(ns) + 1) : static_cast<std::uint64_t>(ns);
  auto fraction = [](std::uint64_t value, int digits) {
    // value has `digits` implied decimals; print as integer part plus trimmed fraction.
    std::uint64_t scale = 1;
    for (int i = 0; i < digits; ++i) scale *= 10;
    std::string out = std::to_string(value / scale);
    std::uint64_t rest = value % scale;
    if (rest != 0) {
      std::string frac = std::to_string(rest);
      // to_string drops the zeros in front, which matter after a point: 1050000000 leaves a rest
      // of 50000000, padded to 050000000 and trimmed to 05, hence 1.05s.
      frac.insert(0, static_cast<std::size_t>(digits) - frac.size(), '0');
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
    return out;
  };
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = fraction(u, 3) + "\u00b5s";
    } else {
      out = fraction(u, 6) + "ms";
    }
  } else {
    std::uint64_t hours = u / 3600000000000ULL;
    std::uint64_t rest = u % 3600000000000ULL;
    std::uint64_t minutes = rest / 60000000000ULL;
    std::uint64_t seconds_ns = rest % 60000000000ULL;
    if (hours > 0) out += std::to_string(hours) + "h";
    // Once hours are printed minutes follow even at zero, so an hour is 1h0m0s.
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    out += fraction(seconds_ns, 9) + "s";
  }
  return negative ? "-" + out : out;
}

// Writes the scientific form first and reads its exponent to choose the notation. 123456 gives
// 1.23456e+05 and so is rewritten as 123456; 1000000 gives 1e+06 and stays.
std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string sci(buffer, end);
  std::size_t e = sci.find('e');
  int exponent = std::atoi(sci.c_str() + e + 1);
  if (exponent < -4 || exponent >= 6) return sci;
  auto [fixed_end, fixed_ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, fixed_end);
}

// Each case reads the alternative at that position of Arg::Value; std::get throws if the two
// disagree. Lists recurse, so nested ones print as [[1 2] [3]].
std::string ToText(const Arg& arg) {
  const Arg::Value& v = arg.value();
  switch (v.index()) {
    case 0: return "<nil>";
    case 1: return std::get<bool>(v) ? "true" : "false";
    case 2: return std::to_string(std::get<std::int64_t>(v));
    case 3: return std::to_string(std::get<std::uint64_t>(v));
    case 4: return FormatFloat(std::get<double>(v));
    case 5: return std::get<std::string>(v);
    case 6: return std::get<Error>(v).message();
    case 7: return FormatDuration(std::get<Duration>(v).nanoseconds);
    default: {
      const auto& list = std::get<Arg::List>(v);
      std::string out = "[";
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += " ";
        out += ToText(list[i]);
      }
      return out + "]";
    }
  }
}

// Here i is the next unread byte and next the first unused argument. A directive is parsed in the
// fixed order flags, width, precision, verb.
std::string Format(std::string_view format, std::initializer_list<Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  const Arg* next = args.begin();
  std::size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    ++i;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    // A 0 here is a flag, and width digits are read only after the flags: %02d gives zero padding
    // and width 2.
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') spec.minus = true;
      else if (f == '+') spec.plus = true;
      else if (f == '0') spec.zero = true;
      else if (f == ' ') spec.space = true;
      else if (f == '#') spec.sharp = true;
      else break;
    }
    // A width or precision of a million or more is refused, as Go does; its digits are read all
    // the same, without ever overflowing.
    enum class Number { kAbsent, kGood, kTooLarge };
    // The target changes only when a number below the limit was read, so an absent width stays -1.
    // While n still grows it is below a million, so ten times n plus nine fits in an int.
    auto read_number = [&](int& target) {
      int n = 0;
      Number read = Number::kAbsent;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        if (read != Number::kTooLarge) {
          n = n * 10 + (format[i] - '0');
          read = n < kMaxWidth ? Number::kGood : Number::kTooLarge;
        }
        ++i;
      }
      if (read == Number::kGood) target = n;
      return read;
    };
    if (read_number(spec.width) == Number::kTooLarge) out += "%!(BADWIDTH)";
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A point without digits means precision 0, so %.f prints no decimals.
      spec.precision = 0;
      if (read_number(spec.precision) == Number::kTooLarge) {
        out += "%!(BADPREC)";
        spec.precision = -1;
      }
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i++];
    // With %v the plus flag asks for field names (Go's %+v of a struct), never for a sign.
    if (spec.verb == 'v') spec.plus = false;
    // %% takes no argument, so it is settled before the check for a missing one.
    if (spec.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next == args.end()) {
      out += std::string("%!") + spec.verb + "(MISSING)";
      continue;
    }
    out += FormatOne(*next++, spec);
  }
  if (next != args.end()) {
    out += "%!(EXTRA ";
    for (bool first = true; next != args.end(); ++next, first = false) {
      if (!first) out += ", ";
      out += TypeName(next->value()) + "=" + ToText(*next);
    }
    out += ")";
  }
  return out;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  // 0x80 to 0xbf cannot start a sequence, and 0xc0 and 0xc1 could only spell ASCII in two bytes,
  // so these end in 0. cp collects the payload bits, beginning with those of the lead byte.
  if (c >= 0xc2 && c <= 0xdf) { n = 2; cp = c & 0x1f; }
  else if (c >= 0xe0 && c <= 0xef) { n = 3; cp = c & 0x0f; }
  else if (c >= 0xf0 && c <= 0xf4) { n = 4; cp = c & 0x07; }
  else return 0;
  // A sequence cut off by the end of the text is invalid, and this check keeps the loop below in
  // bounds.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  // Rejects characters written in more bytes than they need (e0 80 80 decodes to 0), surrogates,
  // and values above 0x10ffff. Two-byte sequences need no length test, since a lead of 0xc2
  // already means at least 0x80.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

}  // namespace

std::string JSONQuote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t n = Utf8Length(s, i);
    if (n == 0) {
      // Skips just the one bad byte, so decoding starts afresh at the next one and valid text
      // behind it is kept.
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    if (seq == "\u2028") out += "\\u2028";
    else if (seq == "\u2029") out += "\\u2029";
    else out.append(seq);
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string HTMLEscapeJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xe2' && i + 2 < json.size() && json[i + 1] == '\x80' && (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
      // U+2028 and U+2029 are the bytes e2 80 a8 and e2 80 a9, told apart by the last one.
      out += json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}


namespace {

// The fewest digits that read back the same, as scientific digits and a decimal exponent.
struct ShortestDigits {
  bool negative = false;
  // Without the point or the sign: -1250 is negative, digits 125, exponent 3.
  std::string digits;
  int exponent = 0;  // of the first digit
};

// Needs a finite value: infinity is written without an e, and stoi would throw on its text.
std::optional<ShortestDigits> Shortest(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
  if (ec != std::errc()) return std::nullopt;
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const auto e = text.find('e');
  ShortestDigits out;
  std::string_view mantissa = text.substr(0, e);
  if (mantissa.front() == '-') {
    out.negative = true;
    mantissa.remove_prefix(1);
  }
  for (const char c : mantissa) {
    if (c != '.') out.digits += c;
  }
  out.exponent = std::stoi(std::string(text.substr(e + 1)));
  return out;
}

// Only places the point and adds zeros, so nothing is rounded. With digits 125, exponent -2 gives
// 0.0125, exponent 1 gives 12.5 and exponent 3 gives 1250.
std::string Fixed(const ShortestDigits& shortest) {
  const std::string& digits = shortest.digits;
  const int point = shortest.exponent + 1;  // digits before the decimal point
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return shortest.negative ? "-" + out : out;
}

}  // namespace

std::optional<std::string> FormatFloatPlain(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  // Negative zero compares equal to 0, so its sign has to be read with signbit.
  if (value == 0) return std::string(std::signbit(value) ? "-0" : "0");
  const auto shortest = Shortest(value);
  if (!shortest) return std::nullopt;
  return Fixed(*shortest);
}

}  // namespace voq::internal::gofmt
