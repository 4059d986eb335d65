#include "connections/aws/json_encode.h"

#include <charconv>
#include <cmath>

#include "internal/gofmt/gofmt.h"

namespace voq::connections::aws {

namespace {

std::string Float(double value) {
  // NaN and the infinities never come out of a decoder.
  if (!std::isfinite(value)) return "null";
  const double magnitude = std::fabs(value);
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value,
                                 exponent ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) return "null";
  std::string text(buffer, end);
  // A two-digit exponent below 10 loses its zero: 1e-07 becomes 1e-7.
  const std::size_t n = text.size();
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  return text;
}

void Encode(const nlohmann::json& value, std::string& out) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      // nlohmann's object keeps its members sorted by key.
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

std::string EncodeJSON(const nlohmann::json& value) {
  std::string out;
  Encode(value, out);
  return out;
}

Result<std::string> ReencodeJSON(std::string_view text) {
  try {
    return EncodeJSON(nlohmann::json::parse(text));
  } catch (const nlohmann::json::exception& error) {
    return Fail(error.what());
  }
}

}  // namespace voq::connections::aws
