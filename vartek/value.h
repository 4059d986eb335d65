#pragma once
// One tag value in every view at once, the type codes of tag values, and the getters through which
// the rest of the program reads a value. A value made by NewValue fills every numeric view; a value
// decoded from the tag bus fills only the view that its type code names, so the getter to use
// follows from the type code that came with the value.
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace voq::vartek {

struct Value {
  std::int64_t i = 0;
  std::uint64_t u = 0;
  float f = 0;
  double d = 0;
  std::string s;
  std::vector<std::uint8_t> b;

  bool operator==(const Value&) const = default;
};

// Tag value type codes, one table for the whole program. Codes above 13 are invalid everywhere.
enum TypeCode : std::uint16_t {
  kBoolean = 0,
  kInt8 = 1,
  kInt16 = 2,
  kInt32 = 3,
  kInt64 = 4,
  kUint8 = 5,
  kUint16 = 6,
  kUint32 = 7,
  kUint64 = 8,
  kFloat = 9,
  kDouble = 10,
  kString = 11,
  kBytearray = 12,
  kRaw = 13,
};
inline constexpr std::uint16_t kMaxTypeCode = kRaw;

// The name under which the program shows a type ("boolean" ... "raw"); empty for an invalid code.
std::string_view TypeName(std::uint32_t code);
// The code of a type name; nothing for an unknown name.
std::optional<std::uint16_t> TypeCodeOf(std::string_view name);

// Getters of a value that may be absent: an absent value reads as zero, false or empty.
bool GetBoolean(const Value* value);  // true when i > 0
std::int64_t GetInt(const Value* value);
std::uint64_t GetUint(const Value* value);
float GetFloat(const Value* value);
double GetDouble(const Value* value);
std::string GetStr(const Value* value);
std::vector<std::uint8_t> GetBytes(const Value* value);
std::vector<std::uint8_t> GetRaw(const Value* value);  // the same bytes as GetBytes

inline bool GetBoolean(const Value& value) {
  return GetBoolean(&value);
}
inline std::int64_t GetInt(const Value& value) {
  return value.i;
}
inline std::uint64_t GetUint(const Value& value) {
  return value.u;
}
inline float GetFloat(const Value& value) {
  return value.f;
}
inline double GetDouble(const Value& value) {
  return value.d;
}
inline const std::string& GetStr(const Value& value) {
  return value.s;
}
inline const std::vector<std::uint8_t>& GetBytes(const Value& value) {
  return value.b;
}
inline const std::vector<std::uint8_t>& GetRaw(const Value& value) {
  return value.b;
}

namespace detail {
Value FromSigned(std::int64_t v);
Value FromUnsigned(std::uint64_t v);
// Logs "kind: <kind>" on the plain log and gives the empty value.
Value Unsupported(std::string_view kind);

template <class T>
concept MapLike = requires {
  typename T::key_type;
  typename T::mapped_type;
};
template <class T>
concept RangeLike = requires(const T& t) {
  t.begin();
  t.end();
};

// The name of a type's category, as the log line of an unsupported value shows it.
template <class T>
constexpr std::string_view KindOf() {
  if constexpr (std::is_pointer_v<T>) {
    return "ptr";
  } else if constexpr (std::is_function_v<T> || std::is_member_pointer_v<T>) {
    return "func";
  } else if constexpr (MapLike<T>) {
    return "map";
  } else if constexpr (RangeLike<T>) {
    return "slice";
  } else {
    return "struct";
  }
}
}  // namespace detail

// A value from one native value. A boolean sets i and u to 1 for true (every view 0 for false);
// an integer sets i and u to the same 64-bit pattern and f and d to the number rounded to nearest;
// a float or double sets f and d, and i and u truncated toward zero (saturating; u is 0 for
// negative numbers, NaN gives 0); a text sets s and a byte sequence b, and nothing else.
Value NewValue(bool v);
template <std::signed_integral T>
Value NewValue(T v) {
  return detail::FromSigned(static_cast<std::int64_t>(v));
}
template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) Value NewValue(T v) {
  return detail::FromUnsigned(static_cast<std::uint64_t>(v));
}
Value NewValue(float v);
Value NewValue(double v);
// The bytes move into the value: pass an rvalue to hand them over without a copy.
Value NewValue(std::vector<std::uint8_t> v);
Value NewValue(std::string v);
Value NewValue(std::string_view v);
Value NewValue(const char* v);   // a null pointer is no value
Value NewValue(std::nullptr_t);  // no value: logs "kind: invalid"
// An enumeration counts as its underlying integer.
template <class T>
requires std::is_enum_v<T> Value NewValue(T v) {
  return NewValue(static_cast<std::underlying_type_t<T>>(v));
}
// Anything else gives the empty value and logs "kind: %v" with the type's category.
template <class T>
requires(!std::is_arithmetic_v<T> && !std::is_enum_v<T> && !std::convertible_to<const T&, std::string_view>) Value
    NewValue(const T&) {
  return detail::Unsupported(detail::KindOf<T>());
}

// Float-to-integer conversions that saturate at the target's limits; NaN gives 0. Casting an
// out-of-range float to an integer is undefined in C++, so every such conversion goes through here.
std::int64_t SaturateToInt64(double v);
std::uint64_t SaturateToUint64(double v);  // negative values give 0

}  // namespace voq::vartek
