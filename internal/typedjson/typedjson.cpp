/*
 * Checks that the values of a JSON body or a form field have the wanted type and hands them to the
 * caller. Read() parses the body once, walks each dotted path down from the root and gives the
 * value it finds to ReadValue(), which runs Check() before it writes a target. The form readers
 * start from plain text but share the integer parser and the wording of errors with it. The first
 * mismatch ends a read.
 */
#include "internal/typedjson/typedjson.h"

#include <charconv>
#include <type_traits>

#include "internal/base/text.h"
#include "internal/gofmt/gofmt.h"
#include "internal/jsonpath/jsonpath.h"

namespace voq::internal::typedjson {
namespace {

using jsonpath::Type;
using jsonpath::Value;

// What an error shows of a value: enough to recognise a typo, never a whole document.
constexpr std::size_t kShownBytes = 40;

std::string Got(const Value& value) {
  if (value.is_object()) return "an object";
  if (value.is_array()) return "an array";
  // The raw JSON text keeps a string's quotes, so an error tells "5" from 5.
  return base::ClipForLog(value.raw, kShownBytes);
}

Error Mismatch(std::string_view path, std::string_view need, const std::string& got) {
  return gofmt::Errorf("invalid %s: need %s, got %s", path, need, got);
}

// Digits with an optional sign, within 64 bits.
std::optional<std::int64_t> Integer(std::string_view text) {
  std::int64_t number = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;
  const auto [last, error] = std::from_chars(begin, end, number);
  // The whole text must be used up: "1.5" stops at the dot and "1e3" at the e, so both are
  // refused. A number beyond 64 bits comes back as an error from from_chars.
  if (begin == end || error != std::errc() || last != end) return std::nullopt;
  return number;
}

Result<> Check(const Value& value, std::string_view path, Kind kind) {
  switch (kind) {
    case Kind::Boolean:
      if (value.type == Type::True || value.type == Type::False) return {};
      return std::unexpected(Mismatch(path, "a boolean", Got(value)));
    case Kind::Integer:
      // JSON has no sign "+": a number starts with "-" or a digit, so Integer reads it as written.
      if (value.type == Type::Number && Integer(value.raw)) return {};
      return std::unexpected(Mismatch(path, "an integer", Got(value)));
    case Kind::String:
      if (value.type == Type::String) return {};
      return std::unexpected(Mismatch(path, "a string", Got(value)));
  }
  return {};
}

Result<> ReadValue(const Value& value, std::string_view path, const Target& target) {
  return std::visit(
      [&](auto out) -> Result<> {
        // A bare Kind is checked and nothing is stored. Otherwise the target is a pointer to an
        // optional, whose value type picks both the check and the conversion.
        if constexpr (std::is_same_v<decltype(out), Kind>) {
          return Check(value, path, out);
        } else {
          using Wanted = typename std::remove_pointer_t<decltype(out)>::value_type;
          if constexpr (std::is_same_v<Wanted, bool>) {
            if (auto checked = Check(value, path, Kind::Boolean); !checked) return checked;
            *out = value.type == Type::True;
          } else if constexpr (std::is_same_v<Wanted, std::int64_t>) {
            // Check has parsed the same text with Integer, so the dereference below cannot meet an
            // empty optional. On a mismatch the target keeps what it had.
            if (auto checked = Check(value, path, Kind::Integer); !checked) return checked;
            *out = *Integer(value.raw);
          } else {
            if (auto checked = Check(value, path, Kind::String); !checked) return checked;
            *out = value.str();
          }
          return {};
        }
      },
      target);
}

}  // namespace

Result<> Read(std::string_view body, std::initializer_list<Member> members) {
  const Value root = jsonpath::Parse(body);
  if (!root.exists || !root.is_object()) return {};
  for (const Member& member : members) {
    Value current = root;
    bool present = true;
    // Each object on the way, then the member itself.
    for (std::size_t start = 0;;) {
      // For "connection.enable" the first round finds the dot at 10 and looks up "connection"; the
      // second starts at 11, finds no dot and looks up "enable" as the member itself.
      const std::size_t dot = member.path.find('.', start);
      // Counted from the start of the path, not from this step, so that an error names the full
      // way to the value that is no object.
      const std::string_view walked = member.path.substr(0, dot);
      const Value next = current.get(member.path.substr(start, dot == std::string_view::npos ? dot : dot - start));
      if (!next.exists) {
        present = false;
        break;
      }
      if (dot == std::string_view::npos) {
        current = next;
        break;
      }
      // A value that is present but no object, null included, is an error here, while a missing
      // one above just skips the member.
      if (!next.is_object()) return std::unexpected(Mismatch(walked, "an object", Got(next)));
      current = next;
      start = dot + 1;
    }
    if (!present) continue;
    if (auto read = ReadValue(current, member.path, member.target); !read) return read;
  }
  return {};
}

Result<bool> FormBoolean(std::string_view name, std::string_view text) {
  // Compared byte for byte: "True", "1" and " true" are all refused.
  if (text == "true") return true;
  if (text == "false") return false;
  // Form text has no quotes of its own, unlike a raw JSON string, so they are added here, after
  // clipping.
  return std::unexpected(Mismatch(name, "true or false", gofmt::JSONQuote(base::ClipForLog(text, kShownBytes))));
}

Result<std::int64_t> FormInteger(std::string_view name, std::string_view text) {
  if (const auto number = Integer(text)) return *number;
  return std::unexpected(Mismatch(name, "an integer", gofmt::JSONQuote(base::ClipForLog(text, kShownBytes))));
}

}  // namespace voq::internal::typedjson
