/*
 * Converts a published JSON value into the native value for a tag's type code and then into the
 * bus's own value type. PublishTypeCode gives the code for a type name, KindFits tells whether the
 * JSON kind suits it, translate parses the number text or hexadecimal text, and ToBusValue wraps
 * the result. The functions share no state and do not call one another, so translate does not
 * check the kind itself. It reports no errors either: a number that does not parse becomes 0, one
 * out of range saturates, and what it has no rule for passes through.
 */
#include "corvane/pellix/hubd/translate.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace voq::corvane::pellix::hubd {

using model::JsonValue;

namespace {

// The unsigned magnitude of a run of decimal digits; nothing when there are none or another
// character appears, the largest value when it overflows (with `overflow` set).
std::optional<std::uint64_t> Digits(std::string_view text, bool& overflow) {
  // Returns without touching `overflow`, so callers must initialize it.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  overflow = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // True exactly when value * 10 + digit would exceed the maximum, tested without overflowing.
    // With value 1844674407370955161, digit 5 still fits (18446744073709551615) and digit 6 does
    // not.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      overflow = true;
      // The loop goes on after an overflow, because a later character that is no digit must still
      // reject the text.
      value = std::numeric_limits<std::uint64_t>::max();
    } else if (!overflow) {
      value = value * 10 + digit;
    }
  }
  return value;
}

// Base-10 signed parsing at a width, saturating; 0 when the text is not an integer.
template <class Int>
Int ParseSigned(std::string_view text) {
  bool negative = false;
  // Takes off one sign only: "+-5" leaves "-5", which Digits rejects, and a lone "-" leaves
  // nothing; both give 0.
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  bool overflow = false;
  const auto magnitude = Digits(text, overflow);
  if (!magnitude) return 0;
  // The negative side reaches one further than the positive: for int8, kMax is 127 and 128 is the
  // magnitude of -128. That magnitude has no positive Int to negate, so it returns the minimum
  // directly; "-300" saturates to the same -128.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
  if (negative) {
    if (overflow || *magnitude > kMax + 1) return std::numeric_limits<Int>::min();
    if (*magnitude == kMax + 1) return std::numeric_limits<Int>::min();
    return static_cast<Int>(-static_cast<Int>(*magnitude));
  }
  if (overflow || *magnitude > kMax) return std::numeric_limits<Int>::max();
  return static_cast<Int>(*magnitude);
}

// Base-10 unsigned parsing at a width, saturating; 0 when the text is not an unsigned integer
// (a sign included).
template <class Uint>
Uint ParseUnsigned(std::string_view text) {
  // A minus sign is no digit to Digits, so "-1" gives 0 and does not wrap to the maximum.
  bool overflow = false;
  const auto magnitude = Digits(text, overflow);
  if (!magnitude) return 0;
  if (overflow || *magnitude > std::numeric_limits<Uint>::max()) return std::numeric_limits<Uint>::max();
  return static_cast<Uint>(*magnitude);
}

// A float of the width, correctly rounded; infinity of its sign beyond the range, 0 when it
// does not parse.
template <class Float>
Float ParseFloating(const std::string& text) {
  Float value = 0;
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character it cannot use, so the end must be checked too;
  // otherwise trailing characters would be ignored.
  if (result.ec == std::errc() && result.ptr == end) return value;
  // from_chars leaves `value` unmodified here, so the number is read a second time. strtof and
  // strtod need a terminated string, which is why the parameter is a std::string and not a view.
  if (result.ec == std::errc::result_out_of_range && result.ptr == end) {
    // Beyond the range: strtod tells overflow (infinity) from underflow (zero or a denormal).
    if constexpr (std::is_same_v<Float, float>) return std::strtof(text.c_str(), nullptr);
    return std::strtod(text.c_str(), nullptr);
  }
  return 0;
}

// Two digits of either case make a byte: "0aFF" gives 10 and 255. An odd length or any other
// character, a space included, gives nothing, whereas an empty text gives an empty list.
std::optional<std::vector<std::uint8_t>> DecodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

}  // namespace

// Names match by exact case, so "Int" is unknown though "int" is an alias.
std::uint16_t PublishTypeCode(std::string_view dataType) {
  if (dataType == "int") return vartek::kInt64;
  if (dataType == "uint") return vartek::kUint64;
  return vartek::TypeCodeOf(dataType).value_or(kUnknownPublishType);
}

Translated translate(const JsonValue& value, std::uint32_t code) {
  if (value.is_number()) {
    const std::string& text = value.number_text();
    switch (code) {
      case vartek::kInt8:
        return ParseSigned<std::int8_t>(text);
      case vartek::kInt16:
        return ParseSigned<std::int16_t>(text);
      case vartek::kInt32:
        return ParseSigned<std::int32_t>(text);
      case vartek::kInt64:
        return ParseSigned<std::int64_t>(text);
      case vartek::kUint8:
        return ParseUnsigned<std::uint8_t>(text);
      case vartek::kUint16:
        return ParseUnsigned<std::uint16_t>(text);
      case vartek::kUint32:
        return ParseUnsigned<std::uint32_t>(text);
      case vartek::kUint64:
        return ParseUnsigned<std::uint64_t>(text);
      case vartek::kFloat:
        return ParseFloating<float>(text);
      case vartek::kDouble:
        return ParseFloating<double>(text);
      // Codes without a numeric type, such as string and boolean, keep the number as its JSON
      // text.
      default:
        return value;
    }
  }
  // "bytearray" carries the same bytes as "raw" and reads back as the same hexadecimal text, so
  // both take hexadecimal text when published.
  if (value.is_string() && (code == vartek::kRaw || code == vartek::kBytearray)) {
    // Text that is not hexadecimal falls through and is returned as the string it was.
    if (auto bytes = DecodeHex(value.string())) return std::move(*bytes);
  }
  return value;
}

// Null fits none of the listed types, and lists and objects fit no code at all.
bool KindFits(const JsonValue& value, std::uint16_t code) {
  using Kind = JsonValue::Kind;
  const Kind kind = value.kind();
  switch (code) {
    case vartek::kBoolean:
    case vartek::kInt8:
    case vartek::kInt16:
    case vartek::kInt32:
    case vartek::kInt64:
    case vartek::kUint8:
    case vartek::kUint16:
    case vartek::kUint32:
    case vartek::kUint64:
    case vartek::kFloat:
    case vartek::kDouble:
      return kind == Kind::Number || kind == Kind::Bool;
    case vartek::kString:
      return kind == Kind::String || kind == Kind::Number;
    case vartek::kBytearray:
    case vartek::kRaw:
      return kind == Kind::String;
    default:
      // Unknown codes such as kUnknownPublishType land here, so scalars and null pass.
      return kind != Kind::Array && kind != Kind::Object;
  }
}

vartek::Value ToBusValue(const Translated& translated) {
  return std::visit(
      [](const auto& native) -> vartek::Value {
        using T = std::decay_t<decltype(native)>;
        // The branch must be resolved at compile time, since the native numbers and byte lists
        // have no kind().
        if constexpr (std::is_same_v<T, JsonValue>) {
          switch (native.kind()) {
            case JsonValue::Kind::Bool:
              return vartek::NewValue(native.boolean());
            case JsonValue::Kind::Number:
              return vartek::NewValue(native.number_text());
            case JsonValue::Kind::String:
              return vartek::NewValue(native.string());
            case JsonValue::Kind::Array:
              return vartek::NewValue(native.array());
            case JsonValue::Kind::Object:
              return vartek::NewValue(native.object());
            case JsonValue::Kind::Null:
              break;
          }
          // Reached for null, the one kind that leaves the switch by break.
          return vartek::NewValue(nullptr);
        } else {
          return vartek::NewValue(native);
        }
      },
      translated);
}

}  // namespace voq::corvane::pellix::hubd
