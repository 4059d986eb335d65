/*
 * Joins the three names of a tag with slashes and splits such a text again; slashes inside a name
 * are not escaped, so a split can give more parts than were joined.
 */
#include "corvane/pellix/dx/topic.h"

#include <cstdio>

namespace voq::corvane::pellix::dx {

std::string GetTopic(std::string_view provider, std::string_view source, std::string_view tag) {
  std::string topic;
  topic.reserve(provider.size() + source.size() + tag.size() + 2);
  topic.append(provider).append("/").append(source).append("/").append(tag);
  return topic;
}

std::vector<std::string> BreakTopic(std::string_view topic) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto end = topic.find('/', start);
    // Empty parts are kept: "a//b" gives "a", an empty text and "b", which passes the count below.
    parts.emplace_back(topic.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (parts.size() < 3) {
    const std::string line = "invalid topic: " + std::string(topic) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return {};
  }
  return parts;
}

}  // namespace voq::corvane::pellix::dx
