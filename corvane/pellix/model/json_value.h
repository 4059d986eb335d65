#pragma once
// A JSON value that keeps every number as the text it was written with, so a value passes through
// the tag hub without losing digits (a 64-bit integer, a float that must keep its 32-bit form)
// until the hub knows which type a tag wants. Objects keep their members sorted by name, which is
// also the order in which they are written out.
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/errors/error.h"

namespace voq::corvane::pellix::model {

class JsonValue {
 public:
  struct Number {
    std::string text;
    bool operator==(const Number&) const = default;
  };
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue, std::less<>>;
  enum class Kind { Null, Bool, Number, String, Array, Object };

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  template <std::same_as<bool> B>
  JsonValue(B value) : value_(value) {}                            // NOLINT(google-explicit-constructor)
  JsonValue(std::string text) : value_(std::move(text)) {}         // NOLINT(google-explicit-constructor)
  JsonValue(std::string_view text) : value_(std::string(text)) {}  // NOLINT(google-explicit-constructor)
  JsonValue(const char* text) : value_(std::string(text)) {}       // NOLINT(google-explicit-constructor)
  JsonValue(Number number) : value_(std::move(number)) {}          // NOLINT(google-explicit-constructor)
  JsonValue(Array array) : value_(std::move(array)) {}             // NOLINT(google-explicit-constructor)
  JsonValue(Object object) : value_(std::move(object)) {}          // NOLINT(google-explicit-constructor)

  static JsonValue Int(std::int64_t value);
  static JsonValue Uint(std::uint64_t value);
  // A number in its shortest 32-bit form (0.1f is written 0.1). NaN and the infinities have no
  // JSON form and give null.
  static JsonValue Float(float value);
  // A number in its shortest 64-bit form; NaN and the infinities give null.
  static JsonValue Double(double value);

  // Reads one JSON text; numbers keep their text. Invalid input is an error.
  static Result<JsonValue> Parse(std::string_view json);
  // Reads the first JSON value of the text (white space before it allowed) and ignores whatever
  // follows it, the way a stream decoder takes one value. Errors: "EOF" for blank input, else
  // "invalid JSON input".
  static Result<JsonValue> ParseFirst(std::string_view json);

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(value_.index()); }
  [[nodiscard]] bool is_null() const { return kind() == Kind::Null; }
  [[nodiscard]] bool is_bool() const { return kind() == Kind::Bool; }
  [[nodiscard]] bool is_number() const { return kind() == Kind::Number; }
  [[nodiscard]] bool is_string() const { return kind() == Kind::String; }
  [[nodiscard]] bool is_array() const { return kind() == Kind::Array; }
  [[nodiscard]] bool is_object() const { return kind() == Kind::Object; }

  // Accessors of the kind the value has (undefined for another kind: check first).
  [[nodiscard]] bool boolean() const { return std::get<bool>(value_); }
  [[nodiscard]] const std::string& number_text() const { return std::get<Number>(value_).text; }
  [[nodiscard]] const std::string& string() const { return std::get<std::string>(value_); }
  [[nodiscard]] const Array& array() const { return std::get<Array>(value_); }
  [[nodiscard]] const Object& object() const { return std::get<Object>(value_); }

  // The kind's name as Go's decoder reports it: "null", "bool", "number", "string", "array", "object".
  [[nodiscard]] std::string_view kind_name() const;

  // Compact JSON text, escaped the way the agent's peers expect (<, > and & as \u escapes).
  [[nodiscard]] std::string Dump() const;
  void DumpTo(std::string& out) const;

  bool operator==(const JsonValue&) const = default;

 private:
  // The order of the alternatives is the order of Kind.
  std::variant<std::monostate, bool, Number, std::string, Array, Object> value_;
};

// A floating-point number as JSON text, shortest form for its width (32 or 64 bits): plain
// decimal between 1e-6 and 1e21, exponent form outside ("1e+21", "1e-7"). Only finite numbers.
[[nodiscard]] std::string FormatJSONFloat(double value, int bits);

}  // namespace voq::corvane::pellix::model
