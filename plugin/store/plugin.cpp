/*
 * Runs one store-and-forward engine per connection id and keeps each engine's setting in a JSON
 * file named after the id. The constructor first splits an older store.json into such files; Start
 * then reads the folder into the engine table and starts what it found. Routes and lifecycle calls
 * find engines by id in that table under mutex_, and functions ending in Locked expect the caller
 * to hold it. A PUT goes to the file first and then into the stopped engine, while the restart
 * calls go from the files to fresh engines.
 */
#include "plugin/store/plugin.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "internal/base/file.h"
#include "internal/jsonpath/jsonpath.h"
#include "internal/plainlog/plainlog.h"
#include "internal/server/server.h"
#include "internal/util/remove_when_done.h"
#include "internal/util/settings.h"
#include "pkg/ipc/json.h"
#include "pkg/ipc/monitor_item.h"
#include "plugin/store/connection_id.h"
#include "plugin/store/database/disks.h"
#include "plugin/store/database/json_fields.h"
#include "plugin/store/database/time_text.h"
#include "plugin/store/setting_file.h"

namespace voq::plugin::store {

namespace fs = std::filesystem;
using internal::server::HTTPErrorBadRequest;
using internal::web::Call;

namespace {

using pkg::ipc::IntMonitorItem;
using pkg::ipc::TextMonitorItem;

std::string SettingFolder(const PluginOptions& options) {
  const std::string base =
      options.config_folder.empty() ? internal::util::GetCloudSetting().ConfigFolderPath : options.config_folder;
  return (fs::path(base) / "store").string();
}

std::string APIPrefix(const PluginOptions& options) {
  return options.plugin_api_prefix.empty() ? internal::util::GetCloudSetting().PluginAPIPrefix
                                           : options.plugin_api_prefix;
}

// The folder, open to the daemon's group and sticky (the group may add setting files but not move
// or remove root's), with its missing parents root's alone. A failure shows at the first write.
void MakeFolder(const std::string& folder) {
  (void)internal::base::MakeOwnFolder(folder, internal::base::kGroupFolderMode, 0755);
}

}  // namespace

std::shared_ptr<types::Plugin> New(const internal::task::ContextPtr& context, types::RemoteWorker& worker) {
  return NewWithOptions(context, worker, {});
}

std::shared_ptr<types::Plugin> NewWithOptions(const internal::task::ContextPtr& context, types::RemoteWorker& worker,
                                              PluginOptions options) {
  return std::make_shared<Plugin>(context, worker, std::move(options));
}

// The folder and the prefix are worked out from options_, not from the moved-from parameter, so
// options_ must stay declared before them. The upgrade comes last because it needs folder_ and
// log_.
Plugin::Plugin(const internal::task::ContextPtr& context, types::RemoteWorker& worker, PluginOptions options)
    : worker_(worker),
      ctx_(context),
      options_(std::move(options)),
      folder_(SettingFolder(options_)),
      apiPrefix_(APIPrefix(options_)),
      log_((options_.storer.new_log ? options_.storer.new_log() : internal::util::LogNew()).WithField("origin", "store")) {
  configUpgrade();
}

Plugin::~Plugin() {
  std::lock_guard lock(mutex_);
  stopAllLocked();
}

// Does nothing when there is no store.json beside the store folder. All entries are decoded before
// the first file is written, so one that does not decode ends the upgrade with no file made; an
// invalid id or a failed write costs only its own entry.
void Plugin::configUpgrade() {
  MakeFolder(folder_);
  const std::string old_file = (fs::path(folder_).parent_path() / "store.json").string();
  auto text = internal::base::ReadRegularFile(old_file);
  if (!text) return;
  log_.Info("start upgrade v1 store&forward configuration");
  const internal::util::RemoveWhenDone remove(old_file, log_);

  const std::string storers = internal::jsonpath::Get(*text, "storers").str();
  if (storers.empty()) return;
  const auto list = nlohmann::json::parse(storers, nullptr, false);
  if (list.is_discarded() || !list.is_array()) {
    log_.Error("upgrade store&forward config failed, err:" +
               (list.is_discarded() ? std::string("invalid JSON text")
                                    : database::ValueTypeError(list, "[]store.StorerConfEntry").message()));
    return;
  }
  std::vector<std::pair<std::string, StorerConfEntry>> entries;
  for (const auto& item : list) {
    auto conf = StorerConfFromJSON(item, StorerConfEntry{});
    if (!conf) {
      log_.Error("upgrade store&forward config failed, err:" + conf.error().message());
      return;
    }
    std::string id;
    if (item.is_object()) {
      // The id is not part of StorerConfEntry, so it is picked from the raw object. If several
      // keys match, the last one holding a string counts.
      for (const auto& [key, value] : item.items()) {
        if (database::SameKey(key, "connectionID") && value.is_string()) id = value.get<std::string>();
      }
    }
    entries.emplace_back(std::move(id), std::move(*conf));
  }
  for (const auto& [id, conf] : entries) {
    // The id becomes a file name: anything but one path component would write elsewhere.
    if (!ValidConnectionID(id)) {
      log_.Errorf("upgrade store&forward config skipped, invalid connectionID:%q", id);
      continue;
    }
    const std::string path = (fs::path(folder_) / (id + ".json")).string();
    // The id is written into the file here, unlike in putConf; at load the file's name alone
    // decides the id.
    if (auto written = WriteFileAtomic(path, IndentedJSON(ToJSON(conf, id))); !written) {
      log_.Errorf("upgrade store&forward config write failed, err:%v", written.error());
    }
  }
}

// A file that does not exist still gives an engine, with the setting it was constructed with. Any
// other read error, or text that does not decode, gives none, and the caller decides what that
// means for the table.
std::shared_ptr<Storer> Plugin::load(const std::string& connection_id, const std::string& path) {
  // The folder is open to the group: what stands at the name may be no file at all (a pipe, a
  // link to a device, a file of gigabytes), and is then skipped, never waited on or read whole.
  auto text = internal::base::ReadRegularFile(path);
  if (!text && text.error().code() != ENOENT) {
    log_.Warnf("skip store&forward conf, err:%v", text.error());
    return nullptr;
  }
  auto engine = std::make_shared<Storer>(connection_id, path, options_.storer);
  if (!text) {
    internal::plainlog::Print(text.error().message());
    return engine;
  }
  // Keys absent from the file take the defaults, so {"enable":true} alone runs with a 10 MB cap
  // and 7200 s to live.
  auto conf = ParseStorerConf(*text, DefaultStorerConf());
  if (!conf) {
    log_.Errorf("load conf context failed, err:%v", conf.error());
    return nullptr;
  }
  engine->Conf() = std::move(*conf);
  return engine;
}

Result<> Plugin::Start() {
  std::lock_guard lock(mutex_);
  startLocked();
  return {};
}

// Builds a new table from the folder and its subfolders, and starts the engines only once the
// whole table is in place. A file that cannot be loaded leaves its id out; if two subfolders hold
// the same id, the one visited last wins.
void Plugin::startLocked() {
  std::map<std::string, std::shared_ptr<Storer>> table;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
    if (it->is_directory(error)) continue;
    const std::string name = it->path().filename().string();
    // Our own temporary files of an interrupted write.
    if (name.ends_with(internal::base::kAtomicWriteSuffix)) continue;
    // Cut at the first ".json": "voq-1.json" gives "voq-1" and ".json.json" gives an empty id. A
    // name without ".json" is taken whole.
    const std::string id = name.substr(0, name.find(".json"));
    if (!ValidConnectionID(id)) {
      log_.Warnf("skip store&forward conf %s: its name gives no valid connectionID", it->path().string());
      continue;
    }
    if (auto engine = load(id, it->path().string())) table[id] = std::move(engine);
  }
  storers_ = std::move(table);
  for (const auto& [id, engine] : storers_) engine->start(worker_);
}

// The stopped engines stay in the table, so the destructor calls stop() on them again after Stop,
// and the monitor still reports the enabled ones.
void Plugin::stopAllLocked() {
  for (const auto& [id, engine] : storers_) engine->stop();
}

Result<> Plugin::Stop(const internal::task::ContextPtr&) {
  std::lock_guard lock(mutex_);
  stopAllLocked();
  return {};
}

Result<> Plugin::DeleteConnection(const std::string& connection_id) {
  std::lock_guard lock(mutex_);
  const auto found = storers_.find(connection_id);
  if (found == storers_.end()) {
    log_.Warnf("connection:%s store&forward context is not found", connection_id);
    return {};
  }
  found->second->stop();
  std::error_code error;
  // remove() returns false without an error when the file is already gone, which is no failure
  // here. After a real error the engine is dropped from the table all the same.
  if (!fs::remove(found->second->ConfPath(), error) && error) {
    log_.Errorf("connection:%s remove store&forward conf failed, err:%v", connection_id, error.message());
  }
  // Erased last, because the lines above still use the engine through the iterator.
  storers_.erase(found);
  return {};
}

Result<> Plugin::RestartConnection(const std::string& connection_id) {
  std::lock_guard lock(mutex_);
  const auto found = storers_.find(connection_id);
  if (found == storers_.end()) {
    log_.Warnf("connection:%s store&forward context is not found", connection_id);
    return {};
  }
  found->second->stop();
  // The setting is read again into a new engine. When the file cannot be loaded, the old engine
  // stays in the table, stopped and with its former setting.
  if (auto engine = load(connection_id, found->second->ConfPath())) {
    found->second = std::move(engine);
    found->second->start(worker_);
  }
  return {};
}

// Reports follow the order of the ids, since the table is sorted. The store id is only the
// position among the enabled stores: with voq-1 and voq-3 enabled and voq-2 disabled, voq-3 gets
// 2, and the number shifts when another store is switched on or off.
std::vector<::ipc::MonitorResponse> Plugin::GetMonitor() {
  const std::int64_t buffer_limit = internal::util::GetCloudSetting().Store.BufferSizeBytes;
  std::vector<::ipc::MonitorResponse> reports;
  std::lock_guard lock(mutex_);
  for (const auto& [id, engine] : storers_) {
    if (!engine->Conf().Enable) continue;
    ::ipc::MonitorResponse report;
    report.set_name("store");
    report.set_type("plugin");
    // Taken once, so that the null check and the reads of count and size concern the same
    // database. Without one both are reported as 0.
    const auto db = engine->DB();
    *report.add_items() = IntMonitorItem("store id", "", static_cast<std::int64_t>(reports.size()) + 1);
    *report.add_items() = TextMonitorItem("connection id", "stringValue", "", id);
    *report.add_items() = TextMonitorItem("connection state", "enumValue", "", Storer::StateText(engine->GetState()));
    *report.add_items() = IntMonitorItem("memory buffer size", std::to_string(buffer_limit), engine->BufferSize());
    *report.add_items() = IntMonitorItem("database count", "", db ? db->Count() : 0);
    *report.add_items() = IntMonitorItem("database size", std::to_string(engine->SizeCap()), db ? db->GetSize() : 0);
    *report.add_items() =
        TextMonitorItem("database head message time", "stringValue", "", database::StampTime(engine->HeadTime()));
    reports.push_back(std::move(report));
  }
  return reports;
}

// The handlers capture this, so the plugin must outlive the router's use of them.
Result<> Plugin::InitAPIs(internal::web::Router& router) {
  auto group = router.group(apiPrefix_ + "/stores");
  group.set_body_limit(internal::web::kSmallBody);
  group.GET("", [this](Call& call) { getConf(call); });
  group.PUT("", [this](Call& call) { putConf(call); });
  group.PUT("/restart", [this](Call& call) { restart(call); });
  return {};
}

// Both checks leave by raising, so a caller that gets an id back can build file names from it.
std::string Plugin::connectionID(Call& call) const {
  const std::string id = call.header("connectionid");
  if (id.empty()) HTTPErrorBadRequest("Need input connectionID");
  if (!ValidConnectionID(id)) HTTPErrorBadRequest("invalid connectionID");
  return id;
}

// A failed lookup is logged and does not fail the request: the reply then carries "disks":null.
database::DiskList Plugin::currentDisks(const std::string& disk_name, const std::string& connection_id) const {
  auto found = database::GetMountPath(disk_name, connection_id + ".db");
  if (!found) {
    log_.Error("get disks info failed, error:" + found.error().message());
    return std::nullopt;
  }
  return std::move(found->disks);
}

// An id without an engine is answered with the defaults, and no engine or file is made for it.
void Plugin::getConf(Call& call) {
  const std::string id = connectionID(call);
  StorerConfEntry conf = DefaultStorerConf();
  {
    std::lock_guard lock(mutex_);
    if (const auto found = storers_.find(id); found != storers_.end()) conf = found->second->Conf();
  }
  // The platform may take its time: the lookup runs outside the lock.
  conf.Disks = currentDisks(conf.TargetDiskName, id);
  {
    std::lock_guard lock(mutex_);
    // Searched for again because the lock was released in between: the engine may have been
    // deleted or replaced, and the earlier iterator may no longer be valid.
    if (const auto found = storers_.find(id); found != storers_.end()) found->second->Conf().Disks = conf.Disks;
  }
  internal::server::ReplyDataRaw(call, 200, pkg::ipc::JSONText(ToJSON(conf)));
}

void Plugin::putConf(Call& call) {
  const std::string id = connectionID(call);
  // A body that is JSON but no object (null, a list) would read as a setting with every key absent,
  // which switches the store off.
  if (const auto value = nlohmann::json::parse(call.request().body, nullptr, false);
      !value.is_discarded() && !value.is_object()) {
    HTTPErrorBadRequest("%s", value.is_null()
                                  ? "json: cannot unmarshal null into Go value of type store.StorerConfEntry"
                                  : database::ValueTypeError(value, "store.StorerConfEntry").message());
  }
  // Text that is no JSON at all passes the check above and is refused here, with the parser's own
  // message. Unlike in load, absent keys become zero or empty, not the defaults: {"enable":false}
  // also sets the cap and the time to live to 0.
  auto conf = ParseStorerConf(call.request().body, StorerConfEntry{});
  if (!conf) HTTPErrorBadRequest("%s", conf.error().message());
  {
    std::lock_guard lock(mutex_);
    const auto found = storers_.find(id);
    // An engine already in the table keeps its own path, which may lie in a subfolder, so no
    // second file arises for the same id.
    const std::string path =
        found != storers_.end() ? found->second->ConfPath() : (fs::path(folder_) / (id + ".json")).string();
    // The file first: when it cannot be written, nothing changes.
    if (auto written = WriteFileAtomic(path, IndentedJSON(ToJSON(*conf))); !written) {
      HTTPErrorBadRequest("%s", written.error().message());
    }
    std::shared_ptr<Storer> engine;
    if (found != storers_.end()) {
      engine = found->second;
    } else {
      engine = std::make_shared<Storer>(id, path, options_.storer);
      storers_[id] = engine;
    }
    // Conf() is the engine's own setting, so it is replaced only after the engine has stopped and
    // before it starts again.
    engine->stop();
    engine->Conf() = *conf;
    engine->start(worker_);
  }
  // The list found here goes into the reply only; the file and the engine keep the "disks" value
  // that was sent.
  conf->Disks = currentDisks(conf->TargetDiskName, id);
  internal::server::ReplyDataRaw(call, 200, pkg::ipc::JSONText(ToJSON(*conf)));
}

void Plugin::restart(Call& call) {
  {
    std::lock_guard lock(mutex_);
    // Stopping and starting share one hold of the lock, so no other call meets the table in
    // between, and the old engines have been stopped before new ones start for the same ids.
    stopAllLocked();
    startLocked();
  }
  call.status_only(200);
}

}  // namespace voq::plugin::store
