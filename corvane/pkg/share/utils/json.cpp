#include "corvane/pkg/share/utils/json.h"

#include <charconv>
#include <cmath>

#include "corvane/pkg/share/utils/utils.h"
#include "internal/gofmt/gofmt.h"

namespace voq::corvane::pkg::share::utils {
std::optional<std::string> PlainFloat(double value) { return internal::gofmt::FormatFloatPlain(value); }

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
      out += internal::gofmt::JSONFloat(value.get<double>());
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
