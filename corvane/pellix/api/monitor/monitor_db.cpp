/*
 * Keeps the watch list in memory behind one mutex, and converts it, the web monitor list and the
 * request parameters from and to their text forms. Table decoding reads null as a zero or empty
 * value and skips unknown keys, but a value of the wrong kind fails the whole document. The store
 * starts empty and is filled by Init; Add, Del and ChangeMode then alter memory only, and saving
 * is left to the caller. Get and ChangeMode return copies, so their results can be used after the
 * lock is released.
 */
#include "corvane/pellix/api/monitor/monitor_db.h"

#include <algorithm>
#include <charconv>

#include "corvane/pellix/helper/utils.h"
#include "corvane/pellix/model/json_value.h"
#include "internal/gofmt/gofmt.h"
#include "internal/web/web.h"

namespace voq::corvane::pellix::api::monitor {
namespace {

using model::JsonValue;

Error WrongKind(const JsonValue& value, std::string_view type) {
  return Error(
      voq::internal::gofmt::Sprintf("json: cannot unmarshal %s into Go value of type %s", value.kind_name(), type));
}

// Parses the number's own text instead of going through a double, which would lose digits above
// 2^53. Null counts as 0, as DecodeText takes it for an empty string.
Result<std::int64_t> DecodeInt(const JsonValue& value) {
  if (value.is_null()) return std::int64_t{0};
  if (!value.is_number()) return std::unexpected(WrongKind(value, "int64"));
  const std::string& text = value.number_text();
  std::int64_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Both tests are needed: 9223372036854775808 overflows and sets ec, while 1.5 parses as 1 and
  // leaves `end` at the dot. A form such as 1e3 is refused in the same way.
  if (ec != std::errc() || end != text.data() + text.size()) return std::unexpected(WrongKind(value, "int64"));
  return number;
}

Result<std::string> DecodeText(const JsonValue& value) {
  if (value.is_null()) return std::string();
  if (!value.is_string()) return std::unexpected(WrongKind(value, "string"));
  return value.string();
}

Result<Node> DecodeNode(const JsonValue& value) {
  Node node;
  if (value.is_null()) return node;
  if (!value.is_object()) return std::unexpected(WrongKind(value, "monitor.Node"));
  for (const auto& [key, member] : value.object()) {
    if (key == "lastUpdateTs") {
      auto text = DecodeText(member);
      if (!text) return std::unexpected(text.error());
      node.LastUpdate = std::move(*text);
    } else if (key == "intervalMs") {
      auto number = DecodeInt(member);
      if (!number) return std::unexpected(number.error());
      node.Interval = *number;
    } else if (key == "watcher") {
      // Leaves the node without watchers. It still decodes, but MonitorDB::Init later drops its
      // topic.
      if (member.is_null()) continue;
      if (!member.is_object()) return std::unexpected(WrongKind(member, "map[string]int"));
      for (const auto& [id, count] : member.object()) {
        auto number = DecodeInt(count);
        if (!number) return std::unexpected(number.error());
        node.Watcher[id] = *number;
      }
    }
  }
  return node;
}

// Serves both layouts: the "watchList" member of the current table and the whole document of the
// old one. One bad node fails the map, so the caller does not get a partial list.
Result<NodeMap> DecodeNodes(const JsonValue& value) {
  NodeMap nodes;
  if (value.is_null()) return nodes;
  if (!value.is_object()) return std::unexpected(WrongKind(value, "map[string]*monitor.Node"));
  for (const auto& [topic, member] : value.object()) {
    auto node = DecodeNode(member);
    if (!node) return std::unexpected(node.error());
    nodes[topic] = std::move(*node);
  }
  return nodes;
}

}  // namespace

// Appends to `out` and, on failure, leaves there what was written so far, so the caller has to
// discard the text. The key names must stay the same as those DecodeNode looks for, or a saved
// value is skipped on the next load.
Result<> Marshal(std::string& out, const Node& node) {
  out += R"({"lastUpdateTs":)";
  if (auto written = helper::Marshal(out, node.LastUpdate); !written) return written;
  out += R"(,"intervalMs":)";
  if (auto written = helper::Marshal(out, node.Interval); !written) return written;
  out += R"(,"watcher":)";
  if (auto written = helper::Marshal(out, node.Watcher); !written) return written;
  out += '}';
  return {};
}

Result<> Marshal(std::string& out, const MonitorTable& table) {
  out += R"({"mode":)";
  if (auto written = helper::Marshal(out, table.Mode); !written) return written;
  out += R"(,"timeToLive":)";
  if (auto written = helper::Marshal(out, table.TTL); !written) return written;
  out += R"(,"watchList":)";
  out += '{';
  bool first = true;
  for (const auto& [topic, node] : table.Nodes) {
    if (!first) out += ',';
    first = false;
    // Written through helper::Marshal and not appended raw, because a topic may hold characters
    // that JSON has to escape.
    if (auto written = helper::Marshal(out, std::string_view(topic)); !written) return written;
    out += ':';
    if (auto written = Marshal(out, node); !written) return written;
  }
  out += "}}";
  return {};
}

// Success does not mean complete: absent keys leave the members at their defaults, and a null
// document gives a default table. The caller checks Mode and TTL itself, as Monitor::New does.
Result<MonitorTable> DecodeMonitorTable(std::string_view bytes) {
  auto document = JsonValue::Parse(bytes);
  if (!document) return std::unexpected(document.error());
  MonitorTable table;
  if (document->is_null()) return table;
  if (!document->is_object()) return std::unexpected(WrongKind(*document, "monitor.MonitorTable"));
  for (const auto& [key, member] : document->object()) {
    if (key == "mode") {
      auto text = DecodeText(member);
      if (!text) return std::unexpected(text.error());
      table.Mode = std::move(*text);
    } else if (key == "timeToLive") {
      auto number = DecodeInt(member);
      if (!number) return std::unexpected(number.error());
      table.TTL = *number;
    } else if (key == "watchList") {
      auto nodes = DecodeNodes(member);
      if (!nodes) return std::unexpected(nodes.error());
      table.Nodes = std::move(*nodes);
    }
  }
  return table;
}

// In the old layout the document is itself the map from topic to node, with no place for a mode or
// lifetime; Migrate supplies those.
Result<OldMonitorTable> DecodeOldMonitorTable(std::string_view bytes) {
  auto document = JsonValue::Parse(bytes);
  if (!document) return std::unexpected(document.error());
  return DecodeNodes(*document);
}

Result<WebMonitorList> DecodeWebMonitorList(std::string_view bytes) {
  auto document = JsonValue::Parse(bytes);
  if (!document) return std::unexpected(document.error());
  WebMonitorList list;
  if (document->is_null()) return list;
  constexpr std::string_view kType = "map[string]map[string][]string";
  if (!document->is_object()) return std::unexpected(WrongKind(*document, kType));
  for (const auto& [provider, sources] : document->object()) {
    // The entry is made before the null test, so {"virtual":null} keeps "virtual" with no sources.
    // A null source likewise stays, with an empty tag list.
    auto& entry = list[provider];
    if (sources.is_null()) continue;
    if (!sources.is_object()) return std::unexpected(WrongKind(sources, "map[string][]string"));
    for (const auto& [source, names] : sources.object()) {
      auto& tags = entry[source];
      if (names.is_null()) continue;
      if (!names.is_array()) return std::unexpected(WrongKind(names, "[]string"));
      for (const auto& name : names.array()) {
        // A null inside the array is an error, unlike a null in place of the array.
        if (!name.is_string()) return std::unexpected(WrongKind(name, "string"));
        tags.push_back(name.string());
      }
    }
  }
  return list;
}

// Prunes the caller's table and then stores a copy, so both hold the same content afterwards. The
// lock is needed only for that last assignment.
void MonitorDB::Init(MonitorTable& table, const std::vector<std::string>& marks) {
  if (table.TTL < kMinTTL) table.TTL = kMinTTL;
  NodeMap kept;
  for (auto& [topic, node] : table.Nodes) {
    std::erase_if(node.Watcher, [&](const auto& watcher) {
      // A mark matches anywhere in the id. Marks must not be empty, since an empty one is found in
      // every id and would remove all watchers.
      return std::ranges::any_of(
          marks, [&](const std::string& mark) { return watcher.first.find(mark) != std::string::npos; });
    });
    // A topic watched by u1 and a stream stays with u1 alone; one watched only by streams is left
    // out.
    if (!node.Watcher.empty()) kept.emplace(topic, std::move(node));
  }
  table.Nodes = std::move(kept);
  std::unique_lock lock(mtx_);
  table_ = table;
}

// Neither reads nor changes the stored table: the result takes effect only once it is passed to
// Init. Text that does not decode gives an empty list, not an error.
std::tuple<std::string, std::int64_t, NodeMap> MonitorDB::Migrate(std::string_view bytes) {
  auto old = DecodeOldMonitorTable(bytes);
  return {"dx", kMinTTL, old ? std::move(*old) : NodeMap{}};
}

std::tuple<std::string, std::int64_t, NodeMap> MonitorDB::Get() {
  std::unique_lock lock(mtx_);
  return {table_.Mode, table_.TTL, table_.Nodes};
}

Result<int> MonitorDB::Add(const std::string& id, const std::string& topic, std::int64_t intervalMs,
                           std::int64_t number) {
  // Checked before try_emplace, so a refused call does not leave a topic without watchers behind.
  if (id.empty() || topic.empty()) return Fail("key or id not allowed empty");
  std::unique_lock lock(mtx_);
  auto [found, added] = table_.Nodes.try_emplace(topic);
  Node& node = found->second;
  // Adding an id again raises its number to the highest on the topic: with u1 at 3 and u2 at 5,
  // adding u1 with 0 stores 5. A new id keeps the number it was given.
  if (!added && node.Watcher.contains(id)) {
    for (const auto& [other, count] : node.Watcher) number = std::max(number, count);
  }
  node.Watcher[id] = number;
  node.LastUpdate = helper::GetTimeStamp();
  // The interval belongs to the topic, not to the watcher, so the latest Add sets it for all of
  // them.
  node.Interval = intervalMs;
  return static_cast<int>(node.Watcher.size());
}

std::pair<int, std::optional<Error>> MonitorDB::Del(const std::string& id, const std::string& topic) {
  if (id.empty() || topic.empty()) return {0, Error("key or id not allowed empty")};
  std::unique_lock lock(mtx_);
  // Removes the topic whatever watchers it has, and reports success even when the topic is not
  // listed.
  if (id == kSuperWatcher) {
    table_.Nodes.erase(topic);
    return {0, std::nullopt};
  }
  const auto found = table_.Nodes.find(topic);
  if (found == table_.Nodes.end()) {
    return {0, Error(voq::internal::gofmt::Sprintf("Cannot remove monitor because Key(%v) not exists", topic))};
  }
  Node& node = found->second;
  if (!node.Watcher.contains(id)) {
    return {0, Error(voq::internal::gofmt::Sprintf("Cannot remove monitor because UserId(%v) not exists", id))};
  }
  node.Watcher.erase(id);
  node.LastUpdate = helper::GetTimeStamp();
  // Counted before the erase below, which destroys the entry `node` refers to. Erasing at zero
  // keeps the rule that a listed topic has at least one watcher, so EnableTags does not resume
  // sampling nobody asked for.
  const int left = static_cast<int>(node.Watcher.size());
  if (left == 0) table_.Nodes.erase(found);
  return {left, std::nullopt};
}

// Returns the table under the same lock as the change, so no other edit can slip in between. The
// lifetime is stored as given, without the minimum that Init applies.
std::tuple<std::string, std::int64_t, NodeMap> MonitorDB::ChangeMode(const std::string& mode, std::int64_t ttl) {
  std::unique_lock lock(mtx_);
  table_.Mode = mode;
  table_.TTL = ttl;
  return {table_.Mode, table_.TTL, table_.Nodes};
}

// Keeps empty parts: "a,,b" gives "a", "" and "b", and empty text gives one empty name. Load
// therefore tests for empty text before calling it.
std::vector<std::string> SplitNames(std::string_view text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    names.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return names;
    start = comma + 1;
  }
}

MonitorDB& GetMonitorDB() {
  // A function-local static: made once, thread-safely, on first use.
  static MonitorDB db;
  return db;
}

// Query keys that are absent leave their fields as they were, whereas provider and source are
// always set, to empty text when the route has no such parameter.
void MonitorParams::Load(const helper::RequestData& request) {
  const auto param = [&](const char* name) {
    const auto found = request.Param.find(name);
    return found == request.Param.end() ? std::string() : found->second;
  };
  provider = param("provider");
  source = param("source");
  // Called only for the two streaming keys, so streamMethod is not set by other requests. Without
  // a GinCtx the header reads as empty and the answer is "sse".
  const auto method = [&] {
    const std::string upgrade = request.GinCtx != nullptr ? request.GinCtx->header("Upgrade") : std::string();
    return upgrade == "websocket" ? std::string("websocket") : std::string("sse");
  };
  for (const auto& [key, values] : request.Query) {
    // When a key is repeated, only its first value counts.
    const std::string first = values.empty() ? std::string() : values.front();
    if (key == "tags") {
      filter = first.empty() ? std::vector<std::string>{} : SplitNames(first);
    } else if (key == "onChanged") {
      // The presence of the key is enough; its value is not read.
      onchagned = true;
      streamMethod = method();
    } else if (key == "streamInterval") {
      // A leading "+" is a sign, as base-10 parsing of signed numbers allows.
      const std::string_view digits =
          first.size() > 1 && first[0] == '+' && first[1] != '-' ? std::string_view(first).substr(1) : first;
      std::int64_t number = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
      // Text that is not wholly a number, or overflows, gives 0: "5s" parses as 5 but stops at the
      // "s". A negative value passes through unchanged.
      streamInterval = ec == std::errc() && end == digits.data() + digits.size() ? number : 0;
      streamMethod = method();
    }
  }
}

}  // namespace voq::corvane::pellix::api::monitor
