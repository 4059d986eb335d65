/*
 * Builds JSON values from text or native numbers and writes them back as text. Parsing hands the
 * document to the jsonpath library and FromText copies its result into a tree of owned values;
 * DumpTo walks such a tree in the same recursive way. A number is held as its decimal text
 * throughout, so a 64-bit integer or a long fraction passes through without rounding.
 * FormatJSONFloat supplies that text for native floats.
 */
#include "corvane/pellix/model/json_value.h"

#include <charconv>
#include <cmath>

#include "internal/gofmt/gofmt.h"
#include "internal/jsonpath/jsonpath.h"
#include "internal/jsonpath/scan.h"

namespace voq::corvane::pellix::model {
namespace jsonpath = voq::internal::jsonpath;

namespace {

// Copies everything it keeps, so the result does not depend on the parsed text staying alive.
JsonValue FromText(const jsonpath::Value& value) {
  switch (value.type) {
    case jsonpath::Type::Null:
      return {};
    case jsonpath::Type::False:
      return JsonValue(false);
    case jsonpath::Type::True:
      return JsonValue(true);
    case jsonpath::Type::Number:
      return JsonValue(JsonValue::Number{std::string(value.raw)});
    case jsonpath::Type::String:
      return JsonValue(value.str());
    case jsonpath::Type::JSON:
      // Arrays and objects share this type and are told apart below.
      break;
  }
  if (value.is_array()) {
    JsonValue::Array array;
    value.for_each([&](const jsonpath::Value&, const jsonpath::Value& element) { array.push_back(FromText(element)); });
    return JsonValue(std::move(array));
  }
  JsonValue::Object object;
  // The last of duplicate members wins, as with Go's decoder.
  value.for_each([&](const jsonpath::Value& key, const jsonpath::Value& member) {
    object.insert_or_assign(key.str(), FromText(member));
  });
  return JsonValue(std::move(object));
}

}  // namespace

// Expects a finite value, since it relies on the exponent in the scientific form. For 1234.5 that
// form is "1.2345e+03": digits "12345" and exponent 3, which puts the point after the fourth
// digit.
std::string FormatJSONFloat(double value, int bits) {
  // The shortest digits that read back as the same number of the width, from the exponent form.
  char buffer[64];
  // Narrowing first matters: 0.1F gives "0.1" as a float, but a longer run of digits as the double
  // it was widened to.
  const auto written = bits == 32 ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(value),
                                                  std::chars_format::scientific)
                                  : std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
  const double magnitude = std::fabs(value);
  bool exponentForm = false;
  // Zero is below 1e-6 but must be written plainly, not with an exponent.
  if (magnitude != 0) {
    if (bits == 32) {
      const auto narrow = static_cast<float>(magnitude);
      exponentForm = narrow < 1e-6F || narrow >= 1e21F;
    } else {
      exponentForm = magnitude < 1e-6 || magnitude >= 1e21;
    }
  }
  const auto e = scientific.find('e');
  if (exponentForm) {
    std::string text(scientific);
    // Two exponent digits only where they are needed: 1e-07 is written 1e-7.
    const std::size_t n = text.size();
    // In "1e-07" the 'e' is fourth from the end and the '0' after the minus is erased. "1e-10" has
    // no such zero, and large numbers keep their form, as in "1e+21".
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
    return text;
  }
  // Plain decimal from the same digits: the mantissa's digits placed by the exponent.
  std::string_view mantissa = scientific.substr(0, e);
  int exponent = 0;
  // from_chars accepts a minus but not a plus, so a plus is stepped over.
  std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+' ? 1 : 0), scientific.data() + scientific.size(),
                  exponent);
  std::string text;
  if (!mantissa.empty() && mantissa.front() == '-') {
    text += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  const int count = static_cast<int>(digits.size());
  // The digits end before the decimal point: 500 is "5e+02", one digit and exponent 2, so two
  // zeros follow.
  if (exponent >= count - 1) {
    text += digits;
    text.append(static_cast<std::size_t>(exponent - (count - 1)), '0');
  } else if (exponent >= 0) {
    text += digits.substr(0, static_cast<std::size_t>(exponent + 1));
    text += '.';
    text += digits.substr(static_cast<std::size_t>(exponent + 1));
  } else {
    // For 0.00125, "1.25e-03", the exponent -3 puts two zeros before "125".
    text += "0.";
    text.append(static_cast<std::size_t>(-exponent - 1), '0');
    text += digits;
  }
  return text;
}

JsonValue JsonValue::Int(std::int64_t value) {
  return JsonValue(Number{std::to_string(value)});
}

JsonValue JsonValue::Uint(std::uint64_t value) {
  return JsonValue(Number{std::to_string(value)});
}

JsonValue JsonValue::Float(float value) {
  // JSON has no infinity or NaN, so these become null and do not reach the formatter.
  if (!std::isfinite(value)) return {};
  return JsonValue(Number{FormatJSONFloat(value, 32)});
}

JsonValue JsonValue::Double(double value) {
  if (!std::isfinite(value)) return {};
  return JsonValue(Number{FormatJSONFloat(value, 64)});
}

Result<JsonValue> JsonValue::Parse(std::string_view json) {
  const jsonpath::Value document = jsonpath::Parse(json);
  if (!document.exists) return Fail("invalid JSON input");
  return FromText(document);
}

Result<JsonValue> JsonValue::ParseFirst(std::string_view json) {
  const char* end = json.data() + json.size();
  // Finds where the first value ends and parses only that far; anything after it is ignored. Blank
  // input gives "EOF", so a caller can tell it from malformed input.
  const char* begin = jsonpath::detail::SkipSpace(json.data(), end);
  if (begin == end) return Fail("EOF");
  const char* value_end = jsonpath::detail::CheckValue(begin, end);
  if (value_end == nullptr) return Fail("invalid JSON input");
  return Parse(std::string_view(begin, static_cast<std::size_t>(value_end - begin)));
}

std::string_view JsonValue::kind_name() const {
  switch (kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  // Each kind returns above; this covers a value outside the enumeration.
  return "null";
}

std::string JsonValue::Dump() const {
  std::string out;
  DumpTo(out);
  return out;
}

// Appends to the caller's string, so nested values share one buffer.
void JsonValue::DumpTo(std::string& out) const {
  switch (kind()) {
    case Kind::Null:
      out += "null";
      return;
    case Kind::Bool:
      out += boolean() ? "true" : "false";
      return;
    case Kind::Number:
      // The stored text goes out as it is, so a parsed 1.50 stays 1.50.
      out += number_text();
      return;
    case Kind::String:
      out += voq::internal::gofmt::JSONQuote(string());
      return;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& element : array()) {
        if (!first) out += ',';
        first = false;
        element.DumpTo(out);
      }
      out += ']';
      return;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : object()) {
        if (!first) out += ',';
        first = false;
        out += voq::internal::gofmt::JSONQuote(key);
        out += ':';
        member.DumpTo(out);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace voq::corvane::pellix::model
