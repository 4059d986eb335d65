/*
 * Answers the two tag hub calls from state kept in memory: the list call filters the tag
 * definitions a test handed over, and the publish call stores the body for the test to read back.
 * The constructor registers both as responders that hold this object's address, so the object has
 * to outlive their use. One mutex covers the definitions and the recorded bodies.
 */
#include "testing/fakeplatform/tag_hub_routes.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "internal/web/web.h"

namespace voq::testing::fakeplatform {
namespace {

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The first value of a query key of the target, decoded as the hub's router decodes it.
std::optional<std::string> QueryValue(const std::string& target, const std::string& key) {
  const auto question = target.find('?');
  if (question == std::string::npos) return std::nullopt;
  internal::web::Request request;
  request.raw_query = target.substr(question + 1);
  return request.query(key);
}

// An absent key filters nothing, while a given one passes when one of its items occurs anywhere in
// the field. For "sys,mod" against "modbus", "SYS" is not found in "MODBUS", the loop drops
// "sys,", and "MOD" then matches. An empty item, as after a trailing comma, is found in every
// field.
bool Matches(const std::optional<std::string>& given, const std::string& field) {
  if (!given) return true;
  const std::string upper = Upper(field);
  std::string_view rest(*given);
  while (true) {
    const auto comma = rest.find(',');
    if (upper.find(Upper(std::string(rest.substr(0, comma)))) != std::string::npos) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

TagHubRoutes::TagHubRoutes(ScriptedService& app) : app_(app) {
  app_.routes().respond("GET", kListRoute, [this](const LoggedRequest& request) { return list(request); });
  app_.routes().respond("POST", kPublishRoute, [this](const LoggedRequest& request) { return publish(request); });
}

void TagHubRoutes::set_tags(nlohmann::json tags) {
  std::lock_guard lock(mutex_);
  tags_ = std::move(tags);
}

std::vector<std::string> TagHubRoutes::publishes() const {
  std::lock_guard lock(mutex_);
  return publishes_;
}

Answer TagHubRoutes::list(const LoggedRequest& request) {
  const auto provider = QueryValue(request.target, "provider");
  const auto source = QueryValue(request.target, "source");
  const auto name = QueryValue(request.target, "name");
  nlohmann::json data = nlohmann::json::array();
  {
    std::lock_guard lock(mutex_);
    for (const auto& tag : tags_) {
      if (!tag.is_object()) continue;
      // A tag without one of these members is compared as an empty text, which a non-empty item
      // cannot match.
      if (Matches(provider, tag.value("prvdName", "")) && Matches(source, tag.value("srcName", "")) &&
          Matches(name, tag.value("tagName", ""))) {
        data.push_back(tag);
      }
    }
  }
  // Counted before the array is moved into the answer, since both "count" and "total" need it.
  const std::size_t count = data.size();
  return Answer::Json(
      200, nlohmann::json{{"count", count}, {"data", std::move(data)}, {"limit", 0}, {"offset", 0}, {"total", count}}
               .dump());
}

Answer TagHubRoutes::publish(const LoggedRequest& request) {
  std::lock_guard lock(mutex_);
  publishes_.push_back(request.body);
  return Answer{.status = 200, .body = {}, .content_type = {}};
}

}  // namespace voq::testing::fakeplatform
