#pragma once
// JSON as the tag hub writes it, in its replies and its files: <, > and & inside texts as \u003c,
// \u003e and \u0026; records with their members in declaration order, maps in key order; byte
// lists as one base64 text (standard alphabet, padded); numbers that arrived as text written as
// they arrived. Files are indented by one space per level.
//
// A value is written by the Marshal overload of its type; Json holds any value that has one, so a
// route callback can answer whatever it has and the frame writes it out.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "corvane/pellix/model/json_value.h"
#include "corvane/pellix/model/tag.h"
#include "internal/errors/error.h"

namespace voq::corvane::pellix::helper {

// A byte list (a request body, a file's content): written as base64 text.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// JSON text that is already encoded, written as it stands.
struct RawJSON {
  std::string text;
};

class Json;

// Appends the value's JSON text to `out`. A value without a JSON form (NaN, an infinity) is an
// error, and `out` may then hold part of the text.
Result<> Marshal(std::string& out, std::nullptr_t);
Result<> Marshal(std::string& out, bool value);
Result<> Marshal(std::string& out, std::int64_t value);
Result<> Marshal(std::string& out, std::uint64_t value);
Result<> Marshal(std::string& out, int value);
Result<> Marshal(std::string& out, unsigned value);
Result<> Marshal(std::string& out, long long value);
Result<> Marshal(std::string& out, unsigned long long value);
Result<> Marshal(std::string& out, double value);
// In the shortest form that reads back as the same 32-bit number.
Result<> Marshal(std::string& out, float value);
Result<> Marshal(std::string& out, std::string_view text);
Result<> Marshal(std::string& out, const std::string& text);
Result<> Marshal(std::string& out, const char* text);
Result<> Marshal(std::string& out, const Bytes& bytes);
Result<> Marshal(std::string& out, const RawJSON& raw);
Result<> Marshal(std::string& out, const model::JsonValue& value);
Result<> Marshal(std::string& out, const model::Tag& tag);
Result<> Marshal(std::string& out, const model::SystemTag& tag);
Result<> Marshal(std::string& out, const model::AccessData& data);
Result<> Marshal(std::string& out, const model::AccessMethod& method);
// A template, so that no other value is converted to Json to reach it.
template <std::same_as<Json> J>
Result<> Marshal(std::string& out, const J& value);

template <class T>
Result<> Marshal(std::string& out, const std::vector<T>& list);
template <class T, class Compare>
Result<> Marshal(std::string& out, const std::map<std::string, T, Compare>& map);
template <class T>
Result<> Marshal(std::string& out, const std::optional<T>& value);

template <class T>
concept Marshalable = requires(std::string& out, const T& value) {
  { Marshal(out, value) } -> std::same_as<Result<>>;
};

// Any value with a JSON form; empty (null) by default.
class Json {
 public:
  Json() = default;
  template <class T>
  requires(!std::same_as<std::remove_cvref_t<T>, Json> && !std::is_array_v<std::remove_cvref_t<T>> &&
           !std::is_pointer_v<std::remove_cvref_t<T>> && Marshalable<std::remove_cvref_t<T>>)
      Json(T&& value)  // NOLINT(google-explicit-constructor)
      : holder_(std::make_shared<Holder<std::remove_cvref_t<T>>>(std::forward<T>(value))) {}
  // Texts are kept as a copy, never as a pointer into the caller's memory.
  Json(const char* text) : Json(std::string(text == nullptr ? "" : text)) {}  // NOLINT(google-explicit-constructor)

  Result<> MarshalTo(std::string& out) const;
  // The number of elements of a list, an array or a byte list; nothing for any other value.
  [[nodiscard]] std::optional<std::size_t> Length() const;
  [[nodiscard]] bool is_null() const { return holder_ == nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual Result<> MarshalTo(std::string& out) const = 0;
    [[nodiscard]] virtual std::optional<std::size_t> Length() const = 0;
  };
  template <class T>
  struct Holder final : Base {
    template <class U>
    explicit Holder(U&& v) : value(std::forward<U>(v)) {}
    Result<> MarshalTo(std::string& out) const override { return Marshal(out, value); }
    [[nodiscard]] std::optional<std::size_t> Length() const override {
      if constexpr (IsList<T>::value) {
        return value.size();
      } else if constexpr (std::is_same_v<T, Bytes>) {
        return value.data.size();
      } else if constexpr (std::is_same_v<T, model::JsonValue>) {
        if (value.is_array()) return value.array().size();
        return std::nullopt;
      } else {
        return std::nullopt;
      }
    }
    T value;
  };
  template <class T>
  struct IsList : std::false_type {};
  template <class T>
  struct IsList<std::vector<T>> : std::true_type {};

  std::shared_ptr<const Base> holder_;
};

// A reply object: text keys to any values (written in key order).
using Resp = std::map<std::string, Json>;

// {"data": value}, and "count" with the number of elements when the value is a list, an array or
// a byte list.
[[nodiscard]] Resp RespBody(Json value);

// Compact JSON text of a value.
[[nodiscard]] Result<std::string> Encode(const Json& value);
// JSON text indented by one space per level, with no prefix (the form of the hub's files).
[[nodiscard]] Result<std::string> EncodeIndent(const Json& value);
// Re-indents compact, well-formed JSON text: every member and element on a line of its own,
// `indent` once per level; empty objects and arrays stay "{}" and "[]".
[[nodiscard]] std::string Indent(std::string_view compact, std::string_view indent);

template <std::same_as<Json> J>
Result<> Marshal(std::string& out, const J& value) {
  return value.MarshalTo(out);
}

template <class T>
Result<> Marshal(std::string& out, const std::vector<T>& list) {
  out += '[';
  bool first = true;
  for (const auto& element : list) {
    if (!first) out += ',';
    first = false;
    if (auto written = Marshal(out, element); !written) return written;
  }
  out += ']';
  return {};
}

template <class T, class Compare>
Result<> Marshal(std::string& out, const std::map<std::string, T, Compare>& map) {
  out += '{';
  bool first = true;
  for (const auto& [key, member] : map) {
    if (!first) out += ',';
    first = false;
    if (auto written = Marshal(out, std::string_view(key)); !written) return written;
    out += ':';
    if (auto written = Marshal(out, member); !written) return written;
  }
  out += '}';
  return {};
}

template <class T>
Result<> Marshal(std::string& out, const std::optional<T>& value) {
  if (!value) {
    out += "null";
    return {};
  }
  return Marshal(out, *value);
}

}  // namespace voq::corvane::pellix::helper
