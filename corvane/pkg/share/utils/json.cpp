/*
 * Decodes JSON text into values whose numbers are doubles, and compares two texts on top of that.
 * AreEqualJSON runs both texts through DecodeJSON, so spacing, member order and the spelling of a
 * number do not count.
 */
#include "corvane/pkg/share/utils/json.h"

#include "corvane/pkg/share/utils/utils.h"
#include "internal/gofmt/gofmt.h"
#include "internal/gofmt/json_encode.h"

namespace voq::corvane::pkg::share::utils {
std::optional<std::string> PlainFloat(double value) { return voq::internal::gofmt::FormatFloatPlain(value); }

Result<nlohmann::json> DecodeJSON(std::string_view text) {
  try {
    nlohmann::json value = nlohmann::json::parse(text);
    voq::internal::gofmt::NumbersToFloat(value);
    return value;
  } catch (const nlohmann::json::parse_error& error) {
    // The parser counts bytes from 1 and counts the end of input as one more: "{" fails at byte 2,
    // past its size of 1, so the text ended early. "x" fails at byte 1, which is text[0].
    if (error.byte > text.size()) return Fail("unexpected end of JSON input");
    const char c = text[error.byte == 0 ? 0 : error.byte - 1];
    if (c == '\0' && error.byte >= text.size()) return Fail("unexpected end of JSON input");
    return Fail(voq::internal::gofmt::Sprintf("invalid character '%c' at offset %d", c, error.byte));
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
    // Signed, unsigned and floating values are separate types in the library but share one name
    // here.
    default:
      return "number";
  }
}

Result<bool> AreEqualJSON(std::string_view first, std::string_view second) {
  auto a = DecodeJSON(first);
  if (!a) return Fail(voq::internal::gofmt::Sprintf("Error mashalling string 1 :: %s", a.error()));
  auto b = DecodeJSON(second);
  if (!b) return Fail(voq::internal::gofmt::Sprintf("Error mashalling string 2 :: %s", b.error()));
  return *a == *b;
}

}  // namespace voq::corvane::pkg::share::utils
