/*
 * Turns fixed tables and literals into the defaults for the connection, and fills placeholders in
 * JSON documents. The twin setting comes from a flat list of rows, each of which gives one
 * property and one selection under the same table name. The message groups and the store setting
 * are built as JSON values and handed out as escaped text. Topics leave here with their
 * placeholder still in them; a caller fills it by passing the text or the decoded document to
 * ReplaceInStrings. The functions share only constants, so they can be called in any order.
 */
#include "pkg/voq/builtin.h"

#include <optional>

#include "internal/gofmt/gofmt.h"
#include "pkg/voq/connect.h"
#include "plugin/store/storer_conf.h"

namespace voq::pkg::voq {
namespace {

namespace devicedb = plugin::devicedb;
using ordered_json = nlohmann::ordered_json;

// One row of the property tables.
struct Row {
  // Rows of one table must stand next to each other: BuiltinTwinSetting compares this name only
  // with the table it opened last, so a stray row would open a second table of the same name.
  const char* table;
  const char* name;
  const char* eventKey;
  devicedb::API desired;
  devicedb::API source;
  // An absent filter is handed on as absent, not as an empty list.
  std::optional<std::vector<std::string>> filter;
  // The selection: an absent URL-mode path, the source, the reported and the desired path.
  std::optional<std::string> urlMode;
  // Unlike urlMode, a row without a selection source says so with "", which is passed on as an
  // empty text.
  const char* selectionSource;
  const char* reportedPath;
  // Usually the same as reportedPath, but "control" has an empty reported path and
  // "application-voq" here.
  const char* desiredPath;
};

// Takes the method first, as a request line reads, although the fields are set path first.
devicedb::API Api(const char* method, const char* path) {
  return devicedb::API{.Path = path, .Method = method};
}

// Fills the direction a property lacks: "route" has a source but no desired call, "control" a
// desired call but no source.
const devicedb::API kNone{};
// The same value as kPlain; the two names only show which column of a row is being left out.
const std::nullopt_t kNoFilter = std::nullopt;
const std::nullopt_t kPlain = std::nullopt;

std::vector<Row> Rows() {
  using Filter = std::vector<std::string>;
  // The columns follow the field order of Row, and the row order is the order of the tables and
  // properties in the setting. The texts of a row need not agree: "product" selects
  // "productPackage", and "wan" has the event key "device/wan" but is read from
  // "device/network/wan".
  return {
      {"device app", "ethernets", "device/ethernets", Api("PATCH", "device/ethernets"), Api("GET", "device/ethernets"),
       kNoFilter, "ethernets", "", "ethernets", "ethernets"},
      {"device app", "gps", "device/gps", Api("PATCH", "device/gps"), Api("GET", "device/gps"), Filter{"capabilities"},
       kPlain, "", "gps", "gps"},
      {"device app", "cellulars", "device/cellulars", Api("PUT", "device/cellulars"), Api("GET", "device/cellulars"),
       Filter{"signal"}, "cellulars", "", "cellulars", "cellulars"},
      {"device app", "serials", "device/serials", Api("PATCH", "device/serials"), Api("GET", "device/serials"),
       Filter{"capabilities", "type"}, "serials", "", "serials", "serials"},
      {"device app", "time", "device/time", Api("PATCH", "device/time"), Api("GET", "device/time"), Filter{"time"},
       kPlain, "", "time", "time"},
      {"device app", "route", "device/route", kNone, Api("GET", "device/route"), kNoFilter, kPlain, "", "route",
       "route"},
      {"device app", "wan", "device/wan", kNone, Api("GET", "device/network/wan"), kNoFilter, kPlain, "displayName",
       "wan", "wan"},
      {"system services", "discovery", "system/provision", Api("PUT", "system/provision"),
       Api("GET", "system/provision"), kNoFilter, kPlain, "", "discovery", "discovery"},
      {"system services", "httpserver", "system/httpserver", Api("PUT", "system/httpserver"),
       Api("GET", "system/httpserver"), kNoFilter, kPlain, "", "httpserver", "httpserver"},
      {"system services", "sshserver", "system/sshserver", Api("PATCH", "system/sshserver"),
       Api("GET", "system/sshserver"), kNoFilter, kPlain, "", "sshserver", "sshserver"},
      {"system services", "serialconsole", "system/serialconsole", Api("PUT", "system/serialconsole"),
       Api("GET", "system/serialconsole"), kNoFilter, kPlain, "", "serialconsole", "serialconsole"},
      {"system services", "updateSetting", "system/update", Api("PUT", "system/update/settings"),
       Api("GET", "system/update/settings"), kNoFilter, kPlain, "", "updateSetting", "updateSetting"},
      {"system services", "product", "system/update/product", kNone, Api("GET", "system/update/product"), kNoFilter,
       kPlain, "", "productPackage", "productPackage"},
      {"system services", "applications", "", kNone, Api("GET", "/voq/apps"), kNoFilter, kPlain, "", "applications",
       "applications"},
      {"voq", "control", "", Api("PUT", "/voq/control"), kNone, Filter{"status"}, kPlain, "", "", "application-voq"},
      {"voq", "dashboard", "", Api("PUT", "/voq/dashboard"), Api("GET", "/voq/dashboard"), kNoFilter,
       "application-voq-dashboard", "", "application-voq-dashboard", "application-voq-dashboard"},
      {"voq", "edition", "", kNone, Api("GET", "/voq/edition"), kNoFilter, kPlain, "edition", "edition", "edition"},
      {"voq", "general", "device/general", Api("PATCH", "device/general"), Api("GET", "voq/general"), Filter{"disk"},
       kPlain, "", "general", "general"},
      {"voq", "updateStatus", "voq/updateStatus", kNone, Api("GET", "voq/update"), kNoFilter, "updateStatus", "",
       "updateStatus", "updateStatus"},
  };
}

// Program A formats a platform event for the cloud; program B does the same for events that are
// not mere information.
constexpr const char* kProgramA =
    "{data:[{projectId:env.VOQ_PROJECT_ID,deviceSn:env.VOQ_DEVICE_SN,category:.srcName,"
    "createdAt:(.ts/1000000|todateiso8601),event:.tagName,message:.dataValue,username:.eventUser,"
    "severity:.eventSeverity}]}";

// The argument sets only the idle timer; the outer time stays 0. SizeThreshold(30) gives size
// 5120, time 0 and a sizeIdleTimer of {"enable":true,"time":30}.
ordered_json SizeThreshold(int idle_seconds) {
  return ordered_json{
      {"mode", "bySize"}, {"size", 5120}, {"time", 0}, {"sizeIdleTimer", {{"enable", true}, {"time", idle_seconds}}}};
}

// Applies the pairs in order, each to the result of those before it, so a later pair can change
// text that an earlier one put in: a to b, then b to c, turns "a" into "c".
void ReplaceInText(std::string& text, const Replacements& replacements) {
  for (const auto& [from, to] : replacements) {
    // An empty search text is found at every position, so the loop below would never end.
    if (from.empty()) continue;
    // The search goes on behind the inserted text. Replacing "x" by "xx" in "x" therefore gives
    // "xx" and stops, instead of finding its own output again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
}

// A template so that the sorted and the ordered JSON type share one walk. It recurses through
// arrays and objects; numbers, booleans and null are left as they are.
template <class Json>
void ReplaceInValue(Json& value, const Replacements& replacements) {
  if (value.is_string()) {
    // A reference to the string held in the document, so the edit happens in place.
    ReplaceInText(value.template get_ref<std::string&>(), replacements);
  } else if (value.is_structured()) {
    // Iterating over an object yields its member values, so member names are never replaced.
    for (auto& element : value) ReplaceInValue(element, replacements);
  }
}

}  // namespace

// Walks the rows once and fills two structures side by side: the ordered list of property tables,
// and the selections keyed by table and then by property name.
devicedb::Setting BuiltinTwinSetting() {
  devicedb::Setting setting;
  std::vector<devicedb::PropertyTable> tables;
  devicedb::Selection selections;
  for (const Row& row : Rows()) {
    // A change of table name opens the next table. The emptiness test must come first, since
    // back() on an empty vector is undefined.
    if (tables.empty() || tables.back().Name != row.table) {
      tables.push_back(devicedb::PropertyTable{.Name = row.table, .Properties = std::vector<devicedb::Property>{}});
    }
    tables.back().Properties->push_back(devicedb::Property{.Name = row.name,
                                                           .EventKey = row.eventKey,
                                                           .Desired = row.desired,
                                                           .Source = row.source,
                                                           .SourceFilter = row.filter});
    auto& table = selections[row.table];
    // The first row of a table finds a newly made entry with no value in it; later rows find it
    // filled and add to it.
    if (!table) table.emplace();
    (*table)[row.name] = std::vector<devicedb::RelativePath>{devicedb::RelativePath{.URLModePath = row.urlMode,
                                                                                    .Source = row.selectionSource,
                                                                                    .ReportedPath = row.reportedPath,
                                                                                    .DesiredPath = row.desiredPath}};
  }
  setting.Properties = std::move(tables);
  setting.Selections = std::move(selections);
  setting.ConnectionID = kConnectionID;
  setting.Enable = false;
  setting.SkipFirstComplete = false;
  return setting;
}

std::string BuiltinMessageGroups() {
  // select yields nothing for an event of severity "info", so program A behind the pipe never runs
  // for it; other events pass through unchanged.
  const std::string programB = std::string("select(.eventSeverity!=") + "\"info\"" + ")|" + kProgramA;
  ordered_json groups = ordered_json::array();
  groups.push_back({
      {"outputTopic", "voq/$deviceid$/sysmsg"},
      {"enable", true},
      {"tags", {{"events", {{"Maintenance", {"softwarePackageUpdate"}}}}}},
      {"sendOutThreshold", {{"mode", "immediately"}}},
      {"samplingMode", "allValues"},
      {"format", kProgramA},
  });
  // Names no event category, unlike the first group, and collects by size with a 300 second idle
  // timer instead of sending at once.
  groups.push_back({
      {"outputTopic", "voq/$deviceid$/d2cmsg"},
      {"enable", true},
      {"tags", {{"events", ordered_json::object()}}},
      {"sendOutThreshold", SizeThreshold(300)},
      {"samplingMode", "allValues"},
      {"format", programB},
  });
  // The one group that starts disabled. It carries no format program, but a property list with the
  // single entry class = dashboard, and its idle timer is 30 seconds.
  groups.push_back({
      {"outputTopic", "voq/$deviceid$/dashboard"},
      {"enable", false},
      {"tags", {{"system", {{"status", {"cpuUsage", "memoryUsage"}}}}, {"remote-ctrl", ordered_json::object()}}},
      {"sendOutThreshold", SizeThreshold(30)},
      {"samplingMode", "allValues"},
      {"properties", ordered_json::array({{{"key", "class"}, {"value", "dashboard"}}})},
      {"customSamplingRate", true},
      {"pollingInterval", 5},
  });
  return internal::gofmt::HTMLEscapeJSON(groups.dump());
}

// Sets only these five fields; the others keep whatever defaults StorerConfEntry gives them.
std::string BuiltinStoreSetting() {
  plugin::store::StorerConfEntry conf;
  conf.Enable = true;
  conf.TargetDiskName = "System";
  conf.DesiredDiskCacheSizeMB = 10;
  // 7200 seconds are two hours.
  conf.TimeToLiveSec = 7200;
  conf.DropBehavior = "oldest";
  return internal::gofmt::HTMLEscapeJSON(plugin::store::ToJSON(conf).dump());
}

void ReplaceInStrings(nlohmann::json& value, const Replacements& replacements) {
  ReplaceInValue(value, replacements);
}

void ReplaceInStrings(ordered_json& value, const Replacements& replacements) {
  ReplaceInValue(value, replacements);
}

// Parses, replaces and writes again, so inserted text is escaped on the way out: putting x"y into
// {"a":"$VOQ_DEVICE_SN$"} gives {"a":"x\"y"}.
Result<std::string> ReplaceInStrings(std::string_view json, const Replacements& replacements) {
  // Member order stays as written.
  ordered_json value;
  // The parser throws on malformed text, empty text included; here that becomes an error result.
  try {
    value = ordered_json::parse(json);
  } catch (const nlohmann::json::exception& error) {
    return Fail(error.what());
  }
  ReplaceInValue(value, replacements);
  // Indent -1 keeps the output on one line. Replacements may bring in bytes that are not valid
  // UTF-8; the replace handler writes a substitute character for them, where the default would
  // throw outside the try block.
  return internal::gofmt::HTMLEscapeJSON(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace voq::pkg::voq
