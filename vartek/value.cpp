/*
 * Builds the multi-view tag value from native values, reads it back through null-tolerant getters
 * and maps type codes to names. Integers go through FromSigned or FromUnsigned and floating
 * numbers through FromFloating, which relies on the saturating conversions so that no out-of-range
 * cast takes place. Input without a usable value ends in Unsupported, which logs its kind and
 * returns the empty value.
 */
#include "vartek/value.h"

#include <array>
#include <cmath>
#include <limits>

#include "internal/gofmt/gofmt.h"
#include "internal/plainlog/plainlog.h"

namespace voq::vartek {
namespace {

// Indexed by type code, so the order must follow the TypeCode enumeration: entry 5 is uint8
// because kUint8 is 5.
constexpr std::array<std::string_view, kMaxTypeCode + 1> kTypeNames = {
    "boolean", "int8",   "int16", "int32",  "int64",  "uint8",     "uint16",
    "uint32",  "uint64", "float", "double", "string", "bytearray", "raw",
};

// The float comes in separately so that a float input keeps its own bits and a double is narrowed
// by the caller.
Value FromFloating(double v, float as_float) {
  Value value;
  value.f = as_float;
  value.d = v;
  value.i = SaturateToInt64(v);
  value.u = SaturateToUint64(v);
  return value;
}

}  // namespace

std::string_view TypeName(std::uint32_t code) {
  return code <= kMaxTypeCode ? kTypeNames[code] : std::string_view();
}

std::optional<std::uint16_t> TypeCodeOf(std::string_view name) {
  for (std::uint16_t code = 0; code <= kMaxTypeCode; ++code) {
    if (kTypeNames[code] == name) return code;
  }
  return std::nullopt;
}

bool GetBoolean(const Value* value) {
  // Tests for positive, not for nonzero: a boolean decoded from the byte 0xFF has i = -1 and reads
  // as false.
  return value != nullptr && value->i > 0;
}
std::int64_t GetInt(const Value* value) {
  return value != nullptr ? value->i : 0;
}
std::uint64_t GetUint(const Value* value) {
  return value != nullptr ? value->u : 0;
}
float GetFloat(const Value* value) {
  return value != nullptr ? value->f : 0;
}
double GetDouble(const Value* value) {
  return value != nullptr ? value->d : 0;
}
std::string GetStr(const Value* value) {
  return value != nullptr ? value->s : std::string();
}
std::vector<std::uint8_t> GetBytes(const Value* value) {
  return value != nullptr ? value->b : std::vector<std::uint8_t>();
}
std::vector<std::uint8_t> GetRaw(const Value* value) {
  return GetBytes(value);
}

std::int64_t SaturateToInt64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exact in a double; every double below it (and at or above -2^63) fits.
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // Strictly less, because -2^63 itself fits and may take the cast below, which truncates toward
  // zero.
  if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::uint64_t SaturateToUint64(double v) {
  // Returning early for negatives matters, since casting -1.0 or lower to an unsigned type is
  // undefined.
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

namespace detail {

Value FromSigned(std::int64_t v) {
  Value value;
  value.i = v;
  // Keeps the bit pattern: -1 becomes 2^64 - 1.
  value.u = static_cast<std::uint64_t>(v);
  value.f = static_cast<float>(v);
  value.d = static_cast<double>(v);
  return value;
}

Value FromUnsigned(std::uint64_t v) {
  Value value;
  value.u = v;
  // Same bits again, so 2^63 reads as the lowest int64 while f and d keep the positive number.
  value.i = static_cast<std::int64_t>(v);
  value.f = static_cast<float>(v);
  value.d = static_cast<double>(v);
  return value;
}

Value Unsupported(std::string_view kind) {
  internal::plainlog::Print(internal::gofmt::Sprintf("kind: %v\n", kind));
  return Value{};
}

}  // namespace detail

Value NewValue(bool v) {
  Value value;
  // f and d stay 0 even for true.
  if (v) {
    value.i = 1;
    value.u = 1;
  }
  return value;
}

Value NewValue(float v) {
  return FromFloating(static_cast<double>(v), v);
}
// A double beyond the float range lies between FLT_MAX and infinity, so narrowing it is defined
// (rounded to nearest under IEEE 754): no clamping is needed in this direction.
Value NewValue(double v) {
  return FromFloating(v, static_cast<float>(v));
}

Value NewValue(std::vector<std::uint8_t> v) {
  Value value;
  value.b = std::move(v);
  return value;
}

Value NewValue(std::string v) {
  Value value;
  value.s = std::move(v);
  return value;
}

Value NewValue(std::string_view v) {
  return NewValue(std::string(v));
}

Value NewValue(const char* v) {
  // Constructing a std::string from a null pointer is undefined, so null is caught first.
  if (v == nullptr) return detail::Unsupported("invalid");
  return NewValue(std::string(v));
}

Value NewValue(std::nullptr_t) {
  return detail::Unsupported("invalid");
}

}  // namespace voq::vartek
