#include "corvane/pkg/share/utils/json.h"

#include <charconv>
#include <cmath>

#include "corvane/pkg/share/utils/utils.h"
#include "internal/gofmt/gofmt.h"

namespace voq::corvane::pkg::share::utils {
namespace {

// Go's shortest form: the fewest digits that read back the same, laid out in fixed notation
// between 1e-6 and 1e21 (padded with zeros, never with the binary value's exact digits).
std::string Float(double value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
  if (ec != std::errc()) return "null";
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const auto e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  const int exponent = std::stoi(std::string(text.substr(e + 1)));
  const double magnitude = std::fabs(value);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    // 1e-07 becomes 1e-7, as Go writes a two-digit exponent below 10.
    std::string out(mantissa);
    out += exponent < 0 ? "e-" : "e+";
    const int shown = exponent < 0 ? -exponent : exponent;
    out += std::to_string(shown);
    return out;
  }
  std::string sign;
  if (mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  const int point = exponent + 1;  // digits before the decimal point
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

void Encode(const nlohmann::json& value, std::string& out) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        out += internal::gofmt::JSONQuote(key);
        out += ':';
        Encode(member, out);
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        Encode(element, out);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      out += internal::gofmt::JSONQuote(value.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      out += Float(value.get<double>());
      return;
    default:
      out += "null";
      return;
  }
}

}  // namespace

void NumbersToDouble(nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
      for (auto& element : value) NumbersToDouble(element);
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

Result<nlohmann::json> DecodeJSON(std::string_view text) {
  try {
    nlohmann::json value = nlohmann::json::parse(text);
    NumbersToDouble(value);
    return value;
  } catch (const nlohmann::json::parse_error& error) {
    if (error.byte > text.size()) return Fail("unexpected end of JSON input");
    const char c = text[error.byte == 0 ? 0 : error.byte - 1];
    if (c == '\0' && error.byte >= text.size()) return Fail("unexpected end of JSON input");
    return Fail(internal::gofmt::Sprintf("invalid character '%c' at offset %d", c, error.byte));
  } catch (const nlohmann::json::exception& error) {
    return Fail(error.what());
  }
}

std::string EncodeJSON(const nlohmann::json& value) {
  std::string out;
  Encode(value, out);
  return out;
}

Result<bool> AreEqualJSON(std::string_view first, std::string_view second) {
  auto a = DecodeJSON(first);
  if (!a) return Fail(internal::gofmt::Sprintf("Error mashalling string 1 :: %s", a.error()));
  auto b = DecodeJSON(second);
  if (!b) return Fail(internal::gofmt::Sprintf("Error mashalling string 2 :: %s", b.error()));
  return *a == *b;
}

}  // namespace voq::corvane::pkg::share::utils
