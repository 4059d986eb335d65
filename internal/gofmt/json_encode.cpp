/*
 * Serialises an nlohmann::json tree to compact text by appending to one string owned by the
 * caller. AppendJSON walks the tree recursively and sends each value to the appender for its type;
 * strings that need no escaping are copied directly, others are left to JSONQuote. EncodeJSON and
 * JSONFloat wrap the appenders for callers that want a new string. NumbersToFloat is a separate
 * pass over the tree, to be run before encoding where integers should print as doubles do.
 */
#include "internal/gofmt/json_encode.h"

#include <charconv>
#include <cmath>

#include "internal/gofmt/gofmt.h"

namespace voq::internal::gofmt {
namespace {

// Characters that a string literal can carry as they are.
struct PlainTable {
  bool plain[256] = {};
  constexpr PlainTable() {
    // Bytes from 0x80 on stay false, so text beyond ASCII goes to JSONQuote, which checks its
    // UTF-8.
    for (int c = 0x20; c < 0x7f; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
};
constexpr PlainTable kPlain;

template <class Integer>
void AppendInteger(Integer value, std::string& out) {
  // The longest text is that of the lowest int64, with 20 characters.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  out.append(buffer, end);
}

}  // namespace

// Scans before writing, so nothing has been appended yet when a byte turns out to need JSONQuote.
// text must not point into out, whose buffer may move when it grows.
void AppendJSONString(std::string_view text, std::string& out) {
  for (const char c : text) {
    if (!kPlain.plain[static_cast<unsigned char>(c)]) {
      out += JSONQuote(text);
      return;
    }
  }
  const std::size_t at = out.size();
  out.resize(at + text.size() + 2);
  char* p = out.data() + at;
  *p++ = '"';
  text.copy(p, text.size());
  p[text.size()] = '"';
}

void AppendJSONFloat(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0" : "0";
    return;
  }
  // The fewest digits that read back the same, as Go's strconv finds them; fixed notation then
  // places them itself, since to_chars' fixed form writes every digit of a large number
  // (1742267765724840960 where Go writes 1742267765724841000).
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
  if (ec != std::errc()) {
    out += "null";
    return;
  }
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  int exponent = 0;
  // from_chars takes a minus but no plus, so a plus is stepped over: e+21 is read from 21, e-07
  // from -07.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  const double magnitude = std::fabs(value);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    // 1e-07 is written 1e-7: at least one exponent digit, never a padding zero.
    out += mantissa;
    out += exponent < 0 ? "e-" : "e+";
    char digits[8];
    auto [digits_end, digits_ec] = std::to_chars(digits, digits + sizeof(digits), exponent < 0 ? -exponent : exponent);
    out.append(digits, digits_end);
    return;
  }
  // A double needs at most 17 digits to read back the same.
  char significant[24];
  std::size_t count = 0;
  for (const char c : mantissa) {
    if (c != '.') significant[count++] = c;
  }
  const int point = exponent + 1;  // digits before the decimal point
  // 1.5e-05 has point -4 and becomes 0. with four zeros and 15, that is 0.000015.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(significant, count);
  } else if (static_cast<std::size_t>(point) >= count) {
    // 1e+20 has one digit and point 21, so 20 zeros follow.
    out.append(significant, count);
    out.append(static_cast<std::size_t>(point) - count, '0');
  } else {
    out.append(significant, static_cast<std::size_t>(point));
    out += '.';
    out.append(significant + point, count - static_cast<std::size_t>(point));
  }
}

std::string JSONFloat(double value) {
  std::string out;
  AppendJSONFloat(value, out);
  return out;
}

// Each level of nesting takes one recursive call. Integers are read as the type they are stored
// with, so the full int64 and uint64 ranges print exactly, without passing through a double.
void AppendJSON(const nlohmann::json& value, std::string& out) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      // nlohmann's object keeps its members sorted by key.
      for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(key, out);
        out += ':';
        AppendJSON(member, out);
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        AppendJSON(element, out);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      AppendJSONString(value.get_ref<const std::string&>(), out);
      return;
    case nlohmann::json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      AppendInteger(value.get<std::int64_t>(), out);
      return;
    case nlohmann::json::value_t::number_unsigned:
      AppendInteger(value.get<std::uint64_t>(), out);
      return;
    case nlohmann::json::value_t::number_float:
      AppendJSONFloat(value.get<double>(), out);
      return;
    default:
      out += "null";
      return;
  }
}

std::string EncodeJSON(const nlohmann::json& value) {
  std::string out;
  AppendJSON(value, out);
  return out;
}

// Works in place and reaches nested values; booleans, strings and null stay as they are. Above
// 2^53 a double cannot hold every integer, so 9007199254740993 becomes 9007199254740992.
void NumbersToFloat(nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
      for (auto& element : value) NumbersToFloat(element);
      return;
    case nlohmann::json::value_t::number_integer:
      value = static_cast<double>(value.get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      value = static_cast<double>(value.get<std::uint64_t>());
      return;
    default:
      return;
  }
}

}  // namespace voq::internal::gofmt
