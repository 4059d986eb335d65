/*
 * Turns the query of a tag list request into a checked filter and applies it to a list of tags.
 * The steps are separate functions without shared state: BindFilter first, then classify to drop
 * tags, sort to order them, and page to pick positions. Paging needs the size of the list after
 * filtering, so it comes last. The default order rests on compareName, which splits each name into
 * a stem and a trailing number.
 */
#include "corvane/pellix/api/basic/tag_list.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "corvane/pellix/model/validation.h"
#include "internal/gofmt/gofmt.h"

namespace voq::corvane::pellix::api::basic {
namespace {

// Changes ASCII letters only; other bytes pass through, so the result does not depend on the
// locale.
std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Upper-cases here once, so that AnyIn has only the tag's field left to convert. "sys,virt" gives
// "SYS" and "VIRT"; empty pieces are kept, and a text without a comma gives one item.
std::vector<std::string> Items(const std::string& given) {
  std::vector<std::string> items;
  std::string_view rest = given;
  while (true) {
    const auto comma = rest.find(',');
    items.push_back(Upper(rest.substr(0, comma)));
    if (comma == std::string_view::npos) return items;
    rest.remove_prefix(comma + 1);
  }
}

// The items must already be in upper case. A match anywhere in the field counts, so "SYS" is found
// in "SYSTEM"; an empty item occurs in every text.
bool AnyIn(const std::vector<std::string>& items, const std::string& field) {
  const std::string upper = Upper(field);
  return std::any_of(items.begin(), items.end(),
                     [&](const std::string& item) { return upper.find(item) != std::string::npos; });
}

// The form binder's reading of an integer key: an empty value is 0.
Result<std::int64_t> BindInteger(const std::string& value) {
  if (value.empty()) return 0;
  std::int64_t number = 0;
  const char* begin = value.data();
  // std::from_chars does not take a leading '+', so one is skipped. For "+-1" it is left in place,
  // which makes the parse fail instead of giving -1.
  if (*begin == '+' && value.size() > 1 && value[1] != '-') ++begin;
  const auto [end, error] = std::from_chars(begin, value.data() + value.size(), number);
  if (error == std::errc::result_out_of_range) {
    return Fail(voq::internal::gofmt::Sprintf("strconv.ParseInt: parsing %q: value out of range", value));
  }
  // Parsing stops at the first character that does not fit, so the end is compared as well: "3x"
  // would otherwise pass as 3.
  if (error != std::errc() || end != value.data() + value.size() || begin == value.data() + value.size()) {
    return Fail(voq::internal::gofmt::Sprintf("strconv.ParseInt: parsing %q: invalid syntax", value));
  }
  return number;
}

// Treats a key with no values like a missing key. The pointer leads into the query and is valid
// only as long as that is unchanged.
const std::string* First(const helper::ExtraParams& query, const std::string& key) {
  const auto found = query.find(key);
  if (found == query.end() || found->second.empty()) return nullptr;
  return &found->second.front();
}

// Natural order over a sequence of fields: the first field that is not equivalent decides.
bool NaturalLess(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  // Asking in both directions tells "equivalent" from "greater": "t01" and "t1" give false both
  // ways, so the next field is compared. When all fields are equivalent neither tag comes first.
  for (const auto& [a, b] : fields) {
    if (compareName(a, b)) return true;
    if (compareName(b, a)) return false;
  }
  return false;
}

}  // namespace

Result<Filter> BindFilter(const helper::ExtraParams& query) {
  Filter filter;
  if (const auto* limit = First(query, "limit")) {
    auto bound = BindInteger(*limit);
    if (!bound) return std::unexpected(bound.error());
    filter.Limit = *bound;
  }
  if (const auto* offset = First(query, "offset")) {
    auto bound = BindInteger(*offset);
    if (!bound) return std::unexpected(bound.error());
    filter.Offset = *bound;
  }
  if (const auto* provider = First(query, "provider")) filter.Provider = *provider;
  if (const auto* source = First(query, "source")) filter.Source = *source;
  if (const auto* name = First(query, "name")) filter.Name = *name;
  if (const auto* order = First(query, "order")) filter.Order = *order;
  if (const auto* sortKey = First(query, "sort")) filter.Sort = *sortKey;

  // These names end up in the error text, as in 'Filter.Limit', so changing one changes what
  // clients read.
  model::Validation check("Filter");
  check.Field("Limit").Min(filter.Limit, 0);
  check.Field("Offset").Min(filter.Offset, 0);
  // Text keys are checked only when given, which separates "provider=" (refused, length 0) from no
  // provider at all (no filtering).
  if (filter.Provider) check.Field("Provider").Length(*filter.Provider, 1, SIZE_MAX);
  if (filter.Source) check.Field("Source").Length(*filter.Source, 1, SIZE_MAX);
  if (filter.Name) check.Field("Name").Length(*filter.Name, 1, SIZE_MAX);
  constexpr std::array<std::string_view, 4> kOrders = {"provider", "source", "name", "default"};
  check.Field("Order").OneOf(filter.Order, kOrders);
  constexpr std::array<std::string_view, 2> kSorts = {"asc", "desc"};
  if (filter.Sort) check.Field("Sort").OneOf(*filter.Sort, kSorts);
  if (auto valid = check.Outcome(); !valid) return std::unexpected(valid.error());
  return filter;
}

std::vector<model::Tag> classify(std::vector<model::Tag> tags, const Filter& filter) {
  if (!filter.Provider && !filter.Source && !filter.Name) return tags;
  // Split once, ahead of the loop over the tags.
  const auto providers = filter.Provider ? Items(*filter.Provider) : std::vector<std::string>{};
  const auto sources = filter.Source ? Items(*filter.Source) : std::vector<std::string>{};
  const auto names = filter.Name ? Items(*filter.Name) : std::vector<std::string>{};
  std::erase_if(tags, [&](const model::Tag& tag) {
    if (filter.Provider && !AnyIn(providers, tag.PrvdName)) return true;
    if (filter.Source && !AnyIn(sources, tag.SrcName)) return true;
    if (filter.Name && !AnyIn(names, tag.TagName)) return true;
    return false;
  });
  return tags;
}

void sort(std::vector<model::Tag>& tags, const Filter& filter) {
  if (!filter.Sort) return;
  // Any value other than "desc" sorts ascending; BindFilter lets only "asc" and "desc" through.
  const bool descending = *filter.Sort == "desc";
  const std::string& order = filter.Order;
  // Every ordering here is a strict weak ordering (the default one compares field by field with
  // the natural order's equivalence), as std::sort requires.
  const auto less = [&](const model::Tag& a, const model::Tag& b) {
    // A single named field is compared as plain text, so "t10" comes before "t2" here, unlike in
    // the default order.
    if (order == "provider") return a.PrvdName < b.PrvdName;
    if (order == "source") return a.SrcName < b.SrcName;
    if (order == "name") return a.TagName < b.TagName;
    return NaturalLess({{a.PrvdName, b.PrvdName}, {a.SrcName, b.SrcName}, {a.TagName, b.TagName}});
  };
  // Swaps the arguments instead of negating the result: a negated comparison would be true for
  // equal tags, which std::sort does not allow.
  if (descending) {
    std::sort(tags.begin(), tags.end(), [&](const model::Tag& a, const model::Tag& b) { return less(b, a); });
  } else {
    std::sort(tags.begin(), tags.end(), less);
  }
}

std::pair<std::size_t, std::size_t> page(std::size_t total, const Filter& filter) {
  const auto start = static_cast<std::uint64_t>(std::max<std::int64_t>(filter.Offset, 0));
  // Also keeps the subtraction below from wrapping, since the start is less than the total from
  // here on.
  if (start >= total) return {total, total};
  // Compared with what is left rather than added to the start: a limit near the top of the range
  // would overflow the sum.
  const std::size_t left = total - start;
  // With total 5 and offset 1, 4 are left: limit 2 gives {1, 3}, while limit 4 is not less than 4
  // and gives {1, 5}.
  if (filter.Limit > 0 && static_cast<std::uint64_t>(filter.Limit) < left) {
    return {start, start + static_cast<std::size_t>(filter.Limit)};
  }
  return {start, total};
}

// The stem is a view into the given text, which therefore has to outlive it. "tag12" gives "tag"
// and 12.
std::pair<std::string_view, std::int64_t> splitTag(std::string_view text) {
  std::size_t start = text.size();
  while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
  if (start == text.size()) return {text, -1};
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data() + start, text.data() + text.size(), number);
  // On overflow std::from_chars leaves the number at 0, which would sort the longest numbers
  // first.
  if (error == std::errc::result_out_of_range) number = std::numeric_limits<std::int64_t>::max();
  return {text.substr(0, start), number};
}

bool compareName(std::string_view a, std::string_view b) {
  const auto [stemA, numberA] = splitTag(a);
  const auto [stemB, numberB] = splitTag(b);
  // A name without a number holds -1 here, so "t" comes before "t0". "t01" and "t1" both hold 1
  // and neither is less.
  if (stemA == stemB) return numberA < numberB;
  return stemA < stemB;
}

}  // namespace voq::corvane::pellix::api::basic
