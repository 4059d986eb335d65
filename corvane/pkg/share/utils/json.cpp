#include "corvane/pkg/share/utils/json.h"

#include <charconv>
#include <cmath>

#include "corvane/pkg/share/utils/utils.h"
#include "internal/gofmt/gofmt.h"

namespace voq::corvane::pkg::share::utils {
namespace {

// The fewest digits that read back the same, as scientific digits and a decimal exponent.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int exponent = 0;  // of the first digit
};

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

// Go's encoder: shortest digits in fixed notation between 1e-6 and 1e21, an exponent outside
// (1e-07 written as 1e-7).
std::string Float(double value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  const auto shortest = Shortest(value);
  if (!shortest) return "null";
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-6 && magnitude < 1e21) return Fixed(*shortest);
  std::string out = shortest->digits.substr(0, 1);
  if (shortest->digits.size() > 1) out += "." + shortest->digits.substr(1);
  if (shortest->negative) out = "-" + out;
  out += shortest->exponent < 0 ? "e-" : "e+";
  out += std::to_string(shortest->exponent < 0 ? -shortest->exponent : shortest->exponent);
  return out;
}

}  // namespace

std::optional<std::string> PlainFloat(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  if (value == 0) return std::string(std::signbit(value) ? "-0" : "0");
  const auto shortest = Shortest(value);
  if (!shortest) return std::nullopt;
  return Fixed(*shortest);
}

namespace {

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

const char* KindName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number";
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
