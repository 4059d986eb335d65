#pragma once
// A tag is named on the tag bus and in every map of the hub by its topic: provider "/" source "/"
// tag name.
#include <string>
#include <string_view>
#include <vector>

namespace voq::corvane::pellix::dx {

[[nodiscard]] std::string GetTopic(std::string_view provider, std::string_view source, std::string_view tag);

// Every part of the topic split at "/" when there are three or more (callers use the first
// three); otherwise prints "invalid topic: <topic>" on standard output and gives nothing.
[[nodiscard]] std::vector<std::string> BreakTopic(std::string_view topic);

}  // namespace voq::corvane::pellix::dx
