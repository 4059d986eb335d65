/*
 * Plays the tag hub's monitor from memory: reads pick records by tag name, and enable and disable
 * calls edit a list kept per id. The two control routes exist from construction, but a source has
 * a read route only after its records are set. All the responders hold this object's address, so
 * it must outlive their use, and one mutex covers the records, the recorded calls and the enabled
 * lists. What is enabled has no effect on what a read returns.
 */
#include "testing/fakeplatform/tag_monitor.h"

#include <algorithm>

namespace voq::testing::fakeplatform {
namespace {

Answer Refusal(const std::string& message) {
  return Answer::Json(400, nlohmann::json{{"message", message}}.dump());
}

// The query of a target, decoded, in order; nothing for a broken escape.
std::optional<std::vector<std::pair<std::string, std::string>>> QueryPairs(const std::string& target) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto question = target.find('?');
  if (question == std::string::npos) return pairs;
  std::string_view query(target);
  query.remove_prefix(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    // The rest is cut off before the empty-part check, so "a=1&&b" moves past the double ampersand
    // and gives the pairs (a, 1) and (b, empty).
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    const auto equals = part.find('=');
    auto key = internal::web::QueryUnescape(part.substr(0, equals));
    auto value = internal::web::QueryUnescape(equals == std::string_view::npos ? "" : part.substr(equals + 1));
    if (!key || !value) return std::nullopt;
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return pairs;
}

// The length is counted in bytes, and the range runs from space to tilde, so control characters
// and non-ASCII text are refused.
bool PrintableID(const nlohmann::json& id) {
  if (!id.is_string()) return false;
  const auto& text = id.get_ref<const std::string&>();
  return !text.empty() && text.size() <= 128 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

}  // namespace

std::string TagMonitor::ReadRoute(const std::string& provider, const std::string& source) {
  return "/api/v1/tags/monitor/" + provider + "/" + source;
}

TagMonitor::TagMonitor(ScriptedService& app) : app_(app) {
  for (const char* action : {"enable", "disable"}) {
    app_.routes().respond("POST", std::string("/api/v1/tags/monitor/") + action,
                          [this, action](const LoggedRequest& request) { return control(action, request); });
  }
}

void TagMonitor::set_records(const std::string& provider, const std::string& source, nlohmann::json records) {
  {
    std::lock_guard lock(mutex_);
    records_[{provider, source}] = std::move(records);
  }
  // The records are in place before the route is registered, so a first read cannot miss them. The
  // lock is released by then, which keeps this object's mutex from being held during a call into
  // the service. The names are captured by value, as the arguments may be gone when a request
  // comes.
  app_.routes().respond("GET", ReadRoute(provider, source), [this, provider, source](const LoggedRequest& request) {
    return read(provider, source, request);
  });
}

std::vector<TagMonitorControl> TagMonitor::controls() const {
  std::lock_guard lock(mutex_);
  return controls_;
}

Answer TagMonitor::read(const std::string& provider, const std::string& source, const LoggedRequest& request) {
  const auto query = QueryPairs(request.target);
  if (!query) return Refusal("invalid input, err: invalid URL escape");
  // Names from all "tags" keys gather in one set, so asking twice for a tag does not repeat its
  // records. The answer's order comes from the stored records, not from the query.
  std::set<std::string> asked;
  for (const auto& [key, value] : *query) {
    if (key == "streamInterval" || key == "onChanged") continue;
    if (key != "tags") return Refusal("invalid input, err: invalid query key (" + key + ")");
    // The hub splits the decoded value: a name is never split by an escaped comma's position.
    std::string_view names(value);
    while (true) {
      const auto comma = names.find(',');
      asked.emplace(names.substr(0, comma));
      if (comma == std::string_view::npos) break;
      names.remove_prefix(comma + 1);
    }
  }
  nlohmann::json data = nlohmann::json::array();
  {
    std::lock_guard lock(mutex_);
    for (const auto& record : records_[{provider, source}]) {
      if (record.is_object() && asked.contains(record.value("tagName", ""))) data.push_back(record);
    }
  }
  // One known name is enough for a 200: with only "a" stored, "tags=a,b" gives the one record, and
  // "tags=b" gives this refusal.
  if (data.empty()) return Answer::Json(400, R"({"message":"tag(s) not exist"})");
  // The size has to be read first, because the next statement moves the array away before it uses
  // the count.
  const std::size_t count = data.size();
  return Answer::Json(200, nlohmann::json{{"data", std::move(data)}, {"count", count}}.dump());
}

Answer TagMonitor::control(const std::string& action, const LoggedRequest& request) {
  std::lock_guard lock(mutex_);
  // Recorded ahead of every check, so controls() also shows the calls that are refused below.
  controls_.push_back(TagMonitorControl{action, request.body});
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return Refusal("invalid input, err: invalid character in body");
  // A missing id becomes null here, which PrintableID refuses like any other value that is not a
  // string.
  if (!PrintableID(body.value("id", nlohmann::json()))) {
    return Refusal("invalid input, err: Key: 'id' Error:Field validation for 'id' failed");
  }
  if (!body.contains("list") || !body["list"].is_object()) {
    return Refusal("invalid input, err: Key: 'list' Error:Field validation for 'list' failed on the 'required' tag");
  }
  const std::string id = body["id"];
  // The entry for an id is created only now, after the checks, so a refused call leaves no trace
  // in the enabled lists.
  nlohmann::json& enabled = enabled_[id];
  if (!enabled.is_object()) enabled = nlohmann::json::object();
  for (const auto& [provider, sources] : body["list"].items()) {
    if (!sources.is_object()) continue;
    for (const auto& [source, names] : sources.items()) {
      if (action == "enable") {
        // Enabling replaces the names of a source and does not merge them: ["a"] followed by ["b"]
        // leaves ["b"]. Other sources keep theirs.
        enabled[provider][source] = names;
      } else if (enabled.contains(provider)) {
        // The whole source goes, whichever names the call lists, and its provider stays: after
        // {"modbus":{"dev1":["t"]}} is enabled and then disabled, the answer holds {"modbus":{}}.
        // Without the check above, an unknown provider would be added as null, on which erase
        // throws.
        enabled[provider].erase(source);
      }
    }
  }
  return Answer::Json(200, nlohmann::json{{"data", enabled}}.dump());
}

}  // namespace voq::testing::fakeplatform
