#pragma once
// The monitor module's own state: the watch list (who watches which topic, at which sampling
// interval) kept with the hub's mode and value lifetime in one file, the web monitor list that a
// user interface keeps, and the parsed request of the monitor stream route.
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "corvane/pellix/helper/module.h"
#include "internal/errors/error.h"

namespace voq::corvane::pellix::api::monitor {

// Watcher ids of the module's own: a running stream ("$tagstream-" and the Unix time in
// nanoseconds), the system tags of the web monitor list, and the id that removes a topic whoever
// watches it.
inline constexpr std::string_view kStreamWatcherMark = "$tagstream-";
inline constexpr std::string_view kWebMonitorWatcher = "__Monitord";
inline constexpr std::string_view kSuperWatcher = "__super__";

// The shortest value lifetime, in seconds.
inline constexpr std::int64_t kMinTTL = 60;

struct Node {
  std::string LastUpdate;                       // "lastUpdateTs"
  std::int64_t Interval = 0;                    // "intervalMs"
  std::map<std::string, std::int64_t> Watcher;  // "watcher"

  bool operator==(const Node&) const = default;
};

using NodeMap = std::map<std::string, Node>;

struct MonitorTable {
  std::string Mode;      // "mode"
  std::int64_t TTL = 0;  // "timeToLive"
  NodeMap Nodes;         // "watchList"

  bool operator==(const MonitorTable&) const = default;
};

// The earlier form of the configuration file: the watch list alone, topics at the top level.
using OldMonitorTable = NodeMap;

// provider -> source -> tag names.
using WebMonitorList = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// The file's form: {"mode":..,"timeToLive":..,"watchList":{topic:{"lastUpdateTs":..,
// "intervalMs":..,"watcher":{id:n}}}}.
Result<> Marshal(std::string& out, const Node& node);
Result<> Marshal(std::string& out, const MonitorTable& table);

// Decoding as a JSON decoder into the records would: unknown keys are ignored, a null leaves the
// default, a known key holding a value of another kind is an error.
[[nodiscard]] Result<MonitorTable> DecodeMonitorTable(std::string_view bytes);
[[nodiscard]] Result<OldMonitorTable> DecodeOldMonitorTable(std::string_view bytes);
[[nodiscard]] Result<WebMonitorList> DecodeWebMonitorList(std::string_view bytes);

// The names of a comma-separated list, empty ones included (the empty text gives one empty name).
[[nodiscard]] std::vector<std::string> SplitNames(std::string_view text);

// The process-wide watch-list store.
class MonitorDB {
 public:
  // Adopts the table (a lifetime below 60 becomes 60) without the watchers whose id contains one
  // of the marks; topics left without a watcher are dropped. The table is changed in place.
  void Init(MonitorTable& table, const std::vector<std::string>& marks);
  // Reads the configuration file in its earlier form: mode "dx", lifetime 60 and its topics (none
  // when the bytes do not decode).
  [[nodiscard]] std::tuple<std::string, std::int64_t, NodeMap> Migrate(std::string_view bytes);
  // Mode, lifetime and a copy of the watch list.
  [[nodiscard]] std::tuple<std::string, std::int64_t, NodeMap> Get();
  // The number of watchers of the topic afterwards.
  Result<int> Add(const std::string& id, const std::string& topic, std::int64_t intervalMs, std::int64_t number);
  // The number of watchers left on the topic; 0 with an error when nothing was removed.
  std::pair<int, std::optional<Error>> Del(const std::string& id, const std::string& topic);
  [[nodiscard]] std::tuple<std::string, std::int64_t, NodeMap> ChangeMode(const std::string& mode, std::int64_t ttl);

 private:
  std::shared_mutex mtx_;
  MonitorTable table_;
};

// The single store, made on first use.
[[nodiscard]] MonitorDB& GetMonitorDB();

// One parsed request of the monitor stream route.
struct MonitorParams {
  bool onchagned = false;
  std::int64_t ms = 0;
  std::int64_t streamInterval = 0;
  std::string streamMethod;
  std::string computeMethod;
  std::string provider;
  std::string source;
  std::vector<std::string> filter;

  // Fills the record from the path parameters, the query and the "Upgrade" header.
  void Load(const helper::RequestData& request);
};

}  // namespace voq::corvane::pellix::api::monitor
