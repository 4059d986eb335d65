/*
 * Gives typed access to JSON text that has already been validated. FromValidText wraps a stretch
 * of text and reads its type from the first byte; nothing is converted until str, int_value,
 * number or boolean is called. get narrows a range of the text one path segment at a time, while
 * array and each wrap the entries of one container. Values made this way point into the source
 * text, which must outlive them; OwnedNumber instead keeps its digits inside the Value.
 */
#include "internal/jsonpath/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "internal/jsonpath/scan.h"

namespace voq::internal::jsonpath {
namespace {

// Whole numbers up to 2^53 - 1 convert from double exactly.
constexpr double kMaxSafeInteger = 9007199254740991.0;

using detail::Range;

// The whole text must be used up, so "12.5" and "1e3" fail, as does a number outside 64 bits.
bool ParseInt(std::string_view text, std::int64_t& out) {
  const char* const end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end && !text.empty();
}

bool ParseDouble(std::string_view text, double& out) {
  // from_chars does not take a leading plus sign, so it is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const char* const end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out, std::chars_format::general);
  if (ptr != end) return false;
  if (ec == std::errc::result_out_of_range) {
    // Overflow gives the infinity and underflow zero, as Go's ParseFloat does; strtod knows which.
    const std::string copy(text);
    // strtod needs a terminating zero, which a view into larger text does not have, hence the
    // copy.
    out = std::strtod(copy.c_str(), nullptr);
    return true;
  }
  return ec == std::errc();
}

std::int64_t ClampToInt(double number) {
  if (std::isnan(number)) return 0;
  // As a double this constant rounds up to 2^63, so >= catches everything the cast below could not
  // represent; converting an out-of-range double is undefined.
  if (number >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (number <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(number);
}

}  // namespace

Value& Value::operator=(const Value& other) {
  if (this == &other) return *this;
  exists = other.exists;
  type = other.type;
  owned_ = other.owned_;
  owned_size_ = other.owned_size_;
  // If the digits live in the other object's buffer, raw must point at this object's own copy, or
  // it would dangle once the other is gone.
  raw = owned_size_ != 0 ? std::string_view(owned_.data(), owned_size_) : other.raw;
  return *this;
}

// The first byte settles the type only because the text is known to be valid; nothing else is
// looked at. Empty text gives a Value that does not exist.
Value Value::FromValidText(std::string_view text) {
  Value value;
  if (text.empty()) return value;
  value.exists = true;
  value.raw = text;
  switch (text.front()) {
    case '{':
    case '[':
      value.type = Type::JSON;
      break;
    case '"':
      value.type = Type::String;
      break;
    case 't':
      value.type = Type::True;
      break;
    case 'f':
      value.type = Type::False;
      break;
    case 'n':
      value.type = Type::Null;
      break;
    default:
      value.type = Type::Number;
      break;
  }
  return value;
}

// Serves numbers that appear nowhere in the text, such as counts and array positions. The largest
// takes 20 digits, which owned_ has to hold. Even 0 writes one digit, so owned_size_ is never zero
// here.
Value Value::OwnedNumber(std::uint64_t number) {
  Value value;
  value.exists = true;
  value.type = Type::Number;
  const auto result = std::to_chars(value.owned_.data(), value.owned_.data() + value.owned_.size(), number);
  value.owned_size_ = static_cast<std::uint8_t>(result.ptr - value.owned_.data());
  value.raw = std::string_view(value.owned_.data(), value.owned_size_);
  return value;
}

std::string Value::str() const {
  if (!exists) return {};
  switch (type) {
    case Type::Null:
      return {};
    case Type::String: {
      std::string out;
      if (raw.size() >= 2) {
        // Unescaping never makes text longer, so the raw length without its quotes is enough.
        out.reserve(raw.size() - 2);
        detail::AppendUnescaped(out, raw.substr(1, raw.size() - 2));
      }
      return out;
    }
    default:
      return std::string(raw);
  }
}

std::int64_t Value::int_value() const {
  if (!exists) return 0;
  switch (type) {
    case Type::True:
      return 1;
    case Type::String: {
      std::int64_t out = 0;
      // A string must be a plain whole number: "12" gives 12, but "12.5" gives 0 rather than 12.
      return ParseInt(str(), out) ? out : 0;
    }
    case Type::Number: {
      const double as_double = number();
      // Handles fractions and exponents by cutting toward zero: 12.7 gives 12 and 1e3 gives 1000.
      if (std::fabs(as_double) <= kMaxSafeInteger) return static_cast<std::int64_t>(as_double);
      std::int64_t exact = 0;
      // Larger numbers are read from their digits, since a double would turn 9007199254740993 into
      // 9007199254740992. Forms such as 1e19 fail here and are clamped.
      if (ParseInt(raw, exact)) return exact;
      return ClampToInt(as_double);
    }
    default:
      return 0;
  }
}

double Value::number() const {
  if (!exists) return 0;
  double out = 0;
  switch (type) {
    case Type::True:
      return 1;
    case Type::String:
      return ParseDouble(str(), out) ? out : 0;
    case Type::Number:
      return ParseDouble(raw, out) ? out : 0;
    default:
      return 0;
  }
}

bool Value::boolean() const {
  if (!exists) return false;
  switch (type) {
    case Type::True:
      return true;
    case Type::String: {
      const std::string text = str();
      return text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True";
    }
    case Type::Number:
      return number() != 0;
    default:
      return false;
  }
}

// Null and missing values give an empty list; any other value that is not an array, an object
// included, becomes its single element.
std::vector<Value> Value::array() const {
  std::vector<Value> out;
  if (!exists || type == Type::Null) return out;
  if (!is_array()) {
    out.push_back(*this);
    return out;
  }
  detail::WalkEntries(raw.data(), raw.data() + raw.size(), [&](const detail::Entry& entry) {
    out.push_back(FromValidText(Range(entry.value_begin, entry.value_end)));
    return true;
  });
  return out;
}

void Value::each(bool (*callback)(void*, const Value&, const Value&), void* context) const {
  if (!exists) return;
  if (type != Type::JSON) {
    // A scalar is reported once with a key that does not exist, and the callback's result is
    // ignored.
    callback(context, Value(), *this);
    return;
  }
  const bool object = is_object();
  detail::WalkEntries(raw.data(), raw.data() + raw.size(), [&](const detail::Entry& entry) {
    // The key lives only for this one call. For arrays its digits are inside the key itself, so a
    // callback that keeps it must copy the Value, not just raw.
    const Value key = object ? FromValidText(entry.key) : OwnedNumber(entry.index);
    return callback(context, key, FromValidText(Range(entry.value_begin, entry.value_end)));
  });
}

// For {"a":[10,20]} and "a.1", the first round narrows the range to [10,20] and the second to 20.
// A segment applied to a scalar finds nothing and gives an empty Value.
Value Value::get(std::string_view path) const {
  if (!exists || path.empty()) return {};
  detail::PathReader reader(path);
  std::string_view segment;
  const char* begin = raw.data();
  const char* end = begin + raw.size();
  while (reader.Next(segment)) {
    if (begin >= end) return {};
    const char* found_begin = nullptr;
    const char* found_end = nullptr;
    if (*begin == '{') {
      detail::WalkEntries(begin, end, [&](const detail::Entry& entry) {
        if (!detail::KeyEquals(entry.key, segment)) return true;
        found_begin = entry.value_begin;
        found_end = entry.value_end;
        // Stops at the first match, so of duplicate names the first one wins.
        return false;
      });
    } else if (*begin == '[') {
      // Means the element count only as the last segment; elsewhere "#" goes to ParseIndex, which
      // refuses it. In an object it is an ordinary name.
      if (segment == "#" && reader.AtEnd()) {
        std::size_t count = 0;
        const char* close = detail::WalkEntries(begin, end, [&](const detail::Entry&) {
          ++count;
          return true;
        });
        return close != nullptr ? OwnedNumber(count) : Value();
      }
      const auto index = detail::ParseIndex(segment);
      if (!index) return {};
      detail::WalkEntries(begin, end, [&](const detail::Entry& entry) {
        if (entry.index != *index) return true;
        found_begin = entry.value_begin;
        found_end = entry.value_end;
        return false;
      });
    }
    if (found_begin == nullptr) return {};
    begin = found_begin;
    end = found_end;
  }
  return FromValidText(Range(begin, end));
}

}  // namespace voq::internal::jsonpath
