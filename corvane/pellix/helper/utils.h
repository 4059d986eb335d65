#pragma once
// The tag hub's small utilities: clock texts and a membership test.
#include <chrono>
#include <concepts>
#include <cstddef>
#include <ranges>
#include <string>
#include <type_traits>
#include <utility>

#include "corvane/internal/utils/clock.h"

namespace voq::corvane::pellix::helper {

using internal::utils::GetUTCTime;

// The current time as RFC 3339 text in UTC with whole seconds: 2024-01-02T03:04:05Z.
[[nodiscard]] std::string GetTimeStamp();
// The same for a given time.
[[nodiscard]] std::string FormatTimeStamp(std::chrono::system_clock::time_point time);

// (position, found): in a list, the position of the first element of the value's own type that
// equals it; in a map, found (position 0) when the value is one of its keys; anything else, or no
// match, (0, not found).
template <class Value, class Collection>
[[nodiscard]] std::pair<std::size_t, bool> ContainOf(const Value& value, const Collection& collection) {
  using V = std::remove_cvref_t<Value>;
  if constexpr (requires {
                  typename Collection::key_type;
                  typename Collection::mapped_type;
                }) {
    if constexpr (std::same_as<V, typename Collection::key_type>) {
      if (collection.contains(value)) return {0, true};
    }
  } else if constexpr (std::ranges::range<Collection>) {
    using Element = std::remove_cvref_t<std::ranges::range_value_t<Collection>>;
    if constexpr (std::same_as<V, Element> && std::equality_comparable<V>) {
      std::size_t position = 0;
      for (const auto& element : collection) {
        if (element == value) return {position, true};
        ++position;
      }
    }
  }
  return {0, false};
}

}  // namespace voq::corvane::pellix::helper
