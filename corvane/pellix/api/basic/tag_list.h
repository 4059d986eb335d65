#pragma once
// The tag list of module basic: its query (Filter) with the rules of each key, filtering by
// provider, source and name, sorting with the natural comparison of names, and paging.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/pellix/helper/module.h"
#include "corvane/pellix/model/tag.h"
#include "internal/errors/error.h"

namespace voq::corvane::pellix::api::basic {

struct Filter {
  std::int64_t Limit = 0;               // "limit": 0 means no limit
  std::int64_t Offset = 0;              // "offset"
  std::optional<std::string> Provider;  // "provider": items split at ","
  std::optional<std::string> Source;    // "source"
  std::optional<std::string> Name;      // "name"
  std::string Order = "default";        // "order": "provider", "source", "name" or "default"
  std::optional<std::string> Sort;      // "sort": "asc" or "desc"; no sorting when absent
};

// Binds the query keys (the first value of each) into a Filter and checks its rules. Errors are
// the binder's ("strconv.ParseInt: parsing ...") or the validator's.
[[nodiscard]] Result<Filter> BindFilter(const helper::ExtraParams& query);

// Keeps the tags for which, for each given field, at least one of its comma-separated items
// occurs in the tag's provider, source or name, without regard to case. Order is kept.
[[nodiscard]] std::vector<model::Tag> classify(std::vector<model::Tag> tags, const Filter& filter);
// Sorts when the filter asks for it (not stable).
void sort(std::vector<model::Tag>& tags, const Filter& filter);
// The page of a list of `total` tags, as the positions [first, second): from the offset (0 below
// it), empty from the total on, and as many as the limit asks (all when it is 0) but never past
// the end, however large the limit.
[[nodiscard]] std::pair<std::size_t, std::size_t> page(std::size_t total, const Filter& filter);

// The stem and the value of the run of ASCII digits that ends the text (-1 when it ends in none;
// runs beyond the signed 64-bit range count as its largest value).
[[nodiscard]] std::pair<std::string_view, std::int64_t> splitTag(std::string_view text);
// The natural order of names: "t2" before "t10", "t" before "t0", "a10" before "b1"; "t01" and
// "t1" are equal (neither comes first).
[[nodiscard]] bool compareName(std::string_view a, std::string_view b);

}  // namespace voq::corvane::pellix::api::basic
