#pragma once
// A JSON value found by path, as a view of the text it was found in.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace voq::internal::jsonpath {

enum class Type {
  Null,
  False,
  True,
  Number,
  String,
  JSON,  // an object or an array
};

// `raw` views the caller's text (for "#", a count, the value's own copy): a Value must not outlive
// the text it came from. Reading from a Value never validates again: its text was checked when the
// document was read.
struct Value {
  bool exists = false;
  Type type = Type::Null;
  std::string_view raw;  // the value exactly as written, quotes of a string included

  Value() = default;
  Value(const Value& other) { *this = other; }
  Value& operator=(const Value& other);

  // The text form: a string's content with its escapes resolved; the JSON text of an object,
  // array or number as written; "true" or "false"; empty for null and for a missing value.
  [[nodiscard]] std::string str() const;

  [[nodiscard]] bool is_object() const { return type == Type::JSON && !raw.empty() && raw.front() == '{'; }
  [[nodiscard]] bool is_array() const { return type == Type::JSON && !raw.empty() && raw.front() == '['; }

  // As integer: a number truncated toward zero (exact when written as a whole number, clamped to
  // the int64 range), a string holding a decimal integer parsed, true as 1, anything else 0.
  [[nodiscard]] std::int64_t int_value() const;
  // As floating point: a number, a string holding a number parsed, true as 1, anything else 0.
  [[nodiscard]] double number() const;
  // true, a non-zero number, or a string that reads as true ("1", "t", "T", "true", "TRUE", "True").
  [[nodiscard]] bool boolean() const;

  // The elements of an array; an object or a scalar gives itself alone; null and missing give none.
  [[nodiscard]] std::vector<Value> array() const;

  // Calls fn(key, value) for each member of an object (key: the name as a String value) or each
  // element of an array (key: the index as a Number value); a scalar is passed alone with a
  // missing key. fn may return bool: false stops the walk.
  template <class Fn>
  void for_each(Fn&& fn) const {
    auto call = [](void* context, const Value& key, const Value& value) -> bool {
      auto& callable = *static_cast<std::remove_reference_t<Fn>*>(context);
      if constexpr (std::is_void_v<std::invoke_result_t<Fn&, const Value&, const Value&>>) {
        callable(key, value);
        return true;
      } else {
        return static_cast<bool>(callable(key, value));
      }
    };
    each(call, const_cast<void*>(static_cast<const void*>(std::addressof(fn))));
  }

  // The value at a path inside this one (same path syntax as Get); it views the same text.
  [[nodiscard]] Value get(std::string_view path) const;

  // A value over text known to be well formed (internal: the readers use it).
  static Value FromValidText(std::string_view raw);
  // A Number value that holds its own text, such as the count of "#".
  static Value OwnedNumber(std::uint64_t number);

 private:
  void each(bool (*callback)(void*, const Value&, const Value&), void* context) const;

  std::array<char, 24> owned_{};
  std::uint8_t owned_size_ = 0;  // non-zero when raw views owned_
};

}  // namespace voq::internal::jsonpath
