/*
 * Reads and edits JSON by finding byte ranges in the original text and splicing around them,
 * without building a tree. Get, Parse, Set and Delete have CheckDocument vet the text and hand
 * back the range of its top value, so the code after it can look at the first character of a range
 * without testing for an empty one. Set and Delete then narrow a begin/end pair by one path
 * segment at a time through WalkEntries, until Splice makes the new text. Where the existing
 * containers end before the path does, Build writes the rest, and one padding budget covers the
 * whole call.
 */
#include "internal/jsonpath/jsonpath.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "internal/gofmt/gofmt.h"
#include "internal/jsonpath/scan.h"

namespace voq::internal::jsonpath {
namespace {

// A set far past the end of an array pads it with nulls; beyond this many in one call (over all
// the arrays its path makes or extends) it is surely a mistake, or hostile, and would only burn
// memory.
constexpr std::size_t kMaxPadding = 100000;

// Takes `count` nulls from what the call may still pad; false when that is not enough.
bool TakePadding(std::size_t& budget, std::size_t count) {
  // Comparing before subtracting keeps the unsigned budget from wrapping; a refusal leaves it as
  // it was.
  if (count > budget) return false;
  budget -= count;
  return true;
}

// Empty text is blank too, since the loop then finds nothing to object to.
bool IsBlank(std::string_view text) {
  for (const char c : text) {
    if (!detail::IsSpace(c)) return false;
  }
  return true;
}

// An empty segment is not digits, so Build makes an object member with an empty name of it. "-1"
// fails here as well, which is why callers test for it separately.
bool IsDigits(std::string_view segment) {
  if (segment.empty()) return false;
  for (const char c : segment) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Set needs the whole list before it starts: the number of segments goes into its depth check, and
// Build picks up the remaining ones by index.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> segments;
  detail::PathReader reader(path);
  std::string_view segment;
  while (reader.Next(segment)) segments.emplace_back(segment);
  return segments;
}

// Both pointers must lie within the document, with from not after to. Equal pointers make a pure
// insertion and an empty insert a removal. Replacing the 1 in {"a":1} has head 5 and tail 6, so
// the reserve is exact: 7 - 1 + 1 bytes.
std::string Splice(std::string_view document, const char* from, const char* to, std::string_view insert) {
  const auto head = static_cast<std::size_t>(from - document.data());
  const auto tail = static_cast<std::size_t>(to - document.data());
  std::string out;
  out.reserve(document.size() - (tail - head) + insert.size());
  out.append(document.substr(0, head));
  out.append(insert);
  out.append(document.substr(tail));
  return out;
}

// Each null brings its own comma, so a value has to follow directly; both callers write one.
void AppendNulls(std::string& out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out += "null,";
}

// The containers that segments [first, end) need, with the value innermost: a digit segment (or
// "-1") makes an array holding the value at that index, any other segment an object member.
Result<std::string> Build(const std::vector<std::string>& segments, std::size_t first, std::string_view value,
                          std::size_t& padding_budget) {
  // Closers are collected in path order and appended in reverse. Segments a and 0 with value 1
  // give the opening {"a":[ and the closers }], which come out as {"a":[1]}. With first past the
  // last segment, the result is the bare value.
  std::string opening;
  std::string closing;
  for (std::size_t k = first; k < segments.size(); ++k) {
    const std::string& segment = segments[k];
    if (IsDigits(segment) || segment == "-1") {
      // In an array that does not exist yet, "-1" can only mean the first place, hence index 0 and
      // no padding.
      const auto index = segment == "-1" ? std::optional<std::size_t>(0) : detail::ParseIndex(segment, kMaxPadding);
      if (!index || !TakePadding(padding_budget, *index)) return Fail("array index out of range");
      opening.push_back('[');
      AppendNulls(opening, *index);
      closing.push_back(']');
    } else {
      opening.push_back('{');
      opening += gofmt::JSONQuote(segment);
      opening.push_back(':');
      closing.push_back('}');
    }
  }
  opening.append(value);
  opening.append(closing.rbegin(), closing.rend());
  return opening;
}

using detail::Range;

}  // namespace

Value Get(std::string_view json, std::string_view path) {
  std::string_view value;
  if (path.empty() || !detail::CheckDocument(json, &value)) return {};
  return Value::FromValidText(value).get(path);
}

// The view handed on is the range CheckDocument found, so blanks around the top value are not part
// of it.
Value Parse(std::string_view json) {
  std::string_view value;
  if (!detail::CheckDocument(json, &value)) return {};
  return Value::FromValidText(value);
}

bool Valid(std::string_view json) {
  return detail::CheckDocument(json);
}

Result<std::string> Set(std::string_view json, std::string_view path, std::string_view raw_value) {
  if (path.empty()) return Fail("path cannot be empty");
  std::string_view value;
  std::size_t value_depth = 0;
  // From here on the trimmed value is used, so blanks around raw_value never reach the document.
  if (!detail::CheckDocument(raw_value, &value, &value_depth)) return Fail("invalid json value");
  // All later pointers and splices refer to this view and not to json, so the white space of a
  // blank input does not survive into the result.
  const std::string_view document = IsBlank(json) ? std::string_view("{}") : json;
  std::string_view top;
  if (!detail::CheckDocument(document, &top)) return Fail("invalid json");
  const std::vector<std::string> segments = SplitPath(path);
  // Each segment leads one container deeper, so the new value ends up nested this deep. A value of
  // depth 9999 still fits under a single segment; one of depth 10000 does not.
  if (segments.size() + value_depth > detail::kMaxDepth) return Fail("json nesting too deep");

  std::size_t padding_budget = kMaxPadding;
  const char* begin = top.data();
  const char* end = begin + top.size();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string& segment = segments[i];
    const bool object = *begin == '{';
    if (!object && *begin != '[') {
      // A scalar stands where the path goes on: it gives way to the containers the path needs.
      auto built = Build(segments, i, value, padding_budget);
      if (!built) return std::unexpected(built.error());
      return Splice(document, begin, end, *built);
    }
    const bool digits = IsDigits(segment);
    // Stays empty for "-1", and an empty optional equals no entry index. The walk then passes
    // every element and the value is appended.
    std::optional<std::size_t> index;
    if (!object) {
      if (!digits && segment != "-1") {
        return Fail("cannot set array element for non-numeric key '" + segment + "'");
      }
      if (digits) {
        index = detail::ParseIndex(segment);
        if (!index) return Fail("array index out of range");
      }
    }
    const char* found_begin = nullptr;
    const char* found_end = nullptr;
    const char* last_end = nullptr;  // end of the last entry, where a new one goes
    std::size_t count = 0;
    // Stopping at the first match makes the first of duplicate members the one edited. Without a
    // match the walk passes all entries, so last_end and count then describe the whole container.
    const char* close = detail::WalkEntries(begin, end, [&](const detail::Entry& entry) {
      if (object ? detail::KeyEquals(entry.key, segment) : index == entry.index) {
        found_begin = entry.value_begin;
        found_end = entry.value_end;
        return false;
      }
      last_end = entry.value_end;
      ++count;
      return true;
    });
    if (found_begin != nullptr) {
      begin = found_begin;
      end = found_end;
      continue;
    }
    if (close == nullptr) return Fail("invalid json");
    std::string insert;
    if (last_end != nullptr) insert.push_back(',');
    if (object) {
      insert += gofmt::JSONQuote(segment);
      insert.push_back(':');
    } else if (index) {
      // Every element was passed without a match, so the index is at least count and this cannot
      // wrap. Index 4 on [1,2] gives 4 - 2 = 2 nulls before the value.
      const std::size_t padding = *index - count;
      if (!TakePadding(padding_budget, padding)) return Fail("array index out of range");
      AppendNulls(insert, padding);
    }
    auto built = Build(segments, i + 1, value, padding_budget);
    if (!built) return std::unexpected(built.error());
    insert += *built;
    // Inserting right behind the last value, or the opening bracket of an empty container, leaves
    // the white space before the closing bracket where it was.
    const char* at = last_end != nullptr ? last_end : begin + 1;
    return Splice(document, at, at, insert);
  }
  // Every segment led to an existing value, so begin and end now enclose the one to replace.
  return Splice(document, begin, end, value);
}

Result<std::string> Set(std::string_view json, std::string_view path, std::int64_t value) {
  // The longest int64 takes 20 characters with its sign, so to_chars cannot run out of room. It
  // writes no NUL; result.ptr marks the end.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return Set(json, path, Range(buffer, result.ptr));
}

Result<std::string> Set(std::string_view json, std::string_view path, double value) {
  if (std::isnan(value)) return Fail("unsupported value: NaN");
  if (std::isinf(value)) return Fail(value > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf");
  // The fewest digits that read back the same, in plain notation (1e19 is written out in full).
  const auto text = gofmt::FormatFloatPlain(value);
  if (!text) return Fail("unsupported value");
  return Set(json, path, std::string_view(*text));
}

Result<std::string> SetBool(std::string_view json, std::string_view path, bool value) {
  return Set(json, path, std::string_view(value ? "true" : "false"));
}

Result<std::string> SetString(std::string_view json, std::string_view path, std::string_view text) {
  // The quoted temporary lives until the full expression ends, which is after Set has copied it
  // into its result.
  return Set(json, path, std::string_view(gofmt::JSONQuote(text)));
}

Result<std::string> Delete(std::string_view json, std::string_view path) {
  if (path.empty()) return Fail("path cannot be empty");
  // This must come before CheckDocument, which refuses blank text.
  if (IsBlank(json)) return std::string(json);
  std::string_view top;
  if (!detail::CheckDocument(json, &top)) return Fail("invalid json");

  detail::PathReader reader(path);
  std::string_view segment;
  const char* begin = top.data();
  const char* end = begin + top.size();
  while (reader.Next(segment)) {
    if (*begin != '{' && *begin != '[') return std::string(json);
    const bool object = *begin == '{';
    const bool last_of_array = !object && segment == "-1";
    std::optional<std::size_t> index;
    if (!object && !last_of_array) {
      index = detail::ParseIndex(segment);
      if (!index) return std::string(json);
    }
    std::optional<detail::Entry> found;
    detail::WalkEntries(begin, end, [&](const detail::Entry& entry) {
      // Every element overwrites the one before, so the last remains when the walk ends; an empty
      // array leaves found unset.
      if (last_of_array) {
        found = entry;
        return true;
      }
      if (object ? detail::KeyEquals(entry.key, segment) : index == entry.index) {
        found = entry;
        return false;
      }
      return true;
    });
    if (!found) return std::string(json);
    if (!reader.AtEnd()) {
      begin = found->value_begin;
      end = found->value_end;
      continue;
    }
    // A later entry takes the comma before it along: removing b from {"a":1,"b":2,"c":3} cuts
    // ,"b":2 and leaves the comma before c in place.
    if (found->separator != nullptr) return Splice(json, found->separator, found->value_end, {});
    // The first entry goes with the comma after it, so the next entry takes its place.
    const char* after = detail::SkipSpace(found->value_end, end);
    if (after < end && *after == ',') return Splice(json, begin + 1, after + 1, {});
    // A sole entry has no comma to remove. The white space after its value stays, so { "a" : 1 }
    // becomes { }.
    return Splice(json, begin + 1, found->value_end, {});
  }
  return std::string(json);
}

}  // namespace voq::internal::jsonpath
