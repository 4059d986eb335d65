#pragma once
// Reads and edits JSON text by dotted path, working on the text itself: a read gives the value
// exactly as written, and an edit changes only the bytes of the value it touches, so the rest of
// a document (member order, white space, number spelling) stays as it was.
//
// Path syntax: member names joined by "."; a backslash takes the next character literally ("\."
// is a dot inside a name, "\\" a backslash). On an array, a segment of decimal digits is an index
// from 0 and "#" as the last segment is the element count; on an object every segment, digits and
// "#" included, is a member name. The first of duplicate members wins.
//
// Input is validated (RFC 8259, UTF-8, nesting up to 10000 levels): an invalid document reads as
// missing everywhere, and Set and Delete refuse it with an error. Each Get validates the whole
// document again; to read several paths of one document, Parse it once and use Value::get.
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/jsonpath/value.h"

namespace voq::internal::jsonpath {

// The value at the path, or a missing value (empty path, no such place, invalid document). The
// result views `json`: keep that text alive while the value is used. A temporary std::string is
// refused at compile time for that reason.
[[nodiscard]] Value Get(std::string_view json, std::string_view path);
[[nodiscard]] inline Value Get(const char* json, std::string_view path) {
  return Get(std::string_view(json), path);
}
Value Get(std::string&& json, std::string_view path) = delete;

// The whole document as a value (missing when invalid); it views `json` like Get.
[[nodiscard]] Value Parse(std::string_view json);
[[nodiscard]] inline Value Parse(const char* json) {
  return Parse(std::string_view(json));
}
Value Parse(std::string&& json) = delete;

[[nodiscard]] bool Valid(std::string_view json);

// Writes raw JSON text (one well-formed value) at the path. An existing value is replaced in
// place; a missing member is added at the end of its object; missing objects on the way are
// created (a digit segment creates an array there instead); on an array, an index equal to the
// length or "-1" appends, and an index past the length pads with null. A scalar in the way is
// replaced by the container the path needs. An empty or blank document counts as "{}".
[[nodiscard]] Result<std::string> Set(std::string_view json, std::string_view path, std::string_view raw_value);
[[nodiscard]] inline Result<std::string> Set(std::string_view json, std::string_view path, const char* raw_value) {
  return Set(json, path, std::string_view(raw_value));
}
[[nodiscard]] Result<std::string> Set(std::string_view json, std::string_view path, std::int64_t value);
// In plain decimal notation with as few digits as read back the same (no exponent); NaN and the
// infinities have no JSON form and are refused.
[[nodiscard]] Result<std::string> Set(std::string_view json, std::string_view path, double value);
[[nodiscard]] Result<std::string> SetBool(std::string_view json, std::string_view path, bool value);

template <class T>
concept NonBoolIntegral = std::integral<T> && !std::same_as<T, bool>;

// Other integer types; unsigned values above the int64 range keep their exact digits.
template <NonBoolIntegral Integer>
[[nodiscard]] Result<std::string> Set(std::string_view json, std::string_view path, Integer value) {
  if constexpr (std::unsigned_integral<Integer> && sizeof(Integer) >= sizeof(std::int64_t)) {
    return Set(json, path, std::string_view(std::to_string(value)));
  } else {
    return Set(json, path, static_cast<std::int64_t>(value));
  }
}
// A bool must never reach the integer or pointer overloads.
template <std::same_as<bool> Boolean>
[[nodiscard]] Result<std::string> Set(std::string_view json, std::string_view path, Boolean value) {
  return SetBool(json, path, value);
}
[[nodiscard]] inline Result<std::string> Set(std::string_view json, std::string_view path, float value) {
  return Set(json, path, static_cast<double>(value));
}

// Writes the text as a JSON string (escaped the agent's way: <, > and & as \u003c style).
[[nodiscard]] Result<std::string> SetString(std::string_view json, std::string_view path, std::string_view text);

// Removes the member or element at the path with its separating comma; on an array "-1" names the
// last element. A path that leads nowhere leaves the document unchanged without error.
[[nodiscard]] Result<std::string> Delete(std::string_view json, std::string_view path);

}  // namespace voq::internal::jsonpath
