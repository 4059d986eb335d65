/*
 * Writes a JSON tree as compact text and can turn the integers of a tree into doubles. EncodeJSON
 * starts with an empty string and AppendJSON walks the tree recursively, each level adding to the
 * end of that one string. Strings and floats have writers of their own, which can also be called
 * alone. What these forms cannot express, such as infinity, is written as null.
 */
#include "internal/messages/tagservice/json_encode.h"

#include <charconv>
#include <cmath>

#include "internal/gofmt/gofmt.h"

namespace voq::internal::messages::tagservice {
namespace {

// Characters that a string literal can carry as they are.
struct PlainTable {
  bool plain[256] = {};
  constexpr PlainTable() {
    // Control characters and all bytes from 0x7f up stay false, so text beyond ASCII goes to
    // JSONQuote.
    for (int c = 0x20; c < 0x7f; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
};
constexpr PlainTable kPlain;

template <class Integer>
void AppendInteger(Integer value, std::string& out) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion cannot
  // run out of room and ec needs no check.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  out.append(buffer, end);
}

}  // namespace

void AppendJSONString(std::string_view text, std::string& out) {
  // One byte outside the table hands the whole text to JSONQuote. Nothing has been appended by
  // then, so no half-written literal is left in out.
  for (const char c : text) {
    if (!kPlain.plain[static_cast<unsigned char>(c)]) {
      out += gofmt::JSONQuote(text);
      return;
    }
  }
  // Growing once, by the text and its two quotes, lets the bytes be copied as a block.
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
  const double magnitude = std::fabs(value);
  // Scientific form is used below 1e-6 and from 1e21 up: 0.000001 stays fixed, 0.0000001 does not.
  // Zero has its own test because it is below 1e-6 as well.
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value,
                                 exponent ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) {
    out += "null";
    return;
  }
  std::size_t n = static_cast<std::size_t>(end - buffer);
  // A two-digit exponent below 10 loses its zero: 1e-07 becomes 1e-7.
  if (exponent && n >= 4 && buffer[n - 4] == 'e' && buffer[n - 3] == '-' && buffer[n - 2] == '0') {
    buffer[n - 2] = buffer[n - 1];
    --n;
  }
  out.append(buffer, n);
}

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

// Changes the tree in place, at any depth. Above 2^53 a double cannot hold every integer, so
// 9007199254740993 becomes 9007199254740992.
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

}  // namespace voq::internal::messages::tagservice
