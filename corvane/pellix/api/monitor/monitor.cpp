/*
 * Builds the monitor module and keeps its watch list in step in three places: the process-wide
 * MonitorDB, where edits are made, an immutable snapshot for readers, and the configuration file.
 * New turns the file into a table and makes the hub manager; Init hands that table to the store,
 * publishes the pruned result as the snapshot and writes it back. After that tagControl changes
 * the store first, then copies it to the snapshot and saves. Init has to run before tagControl,
 * since a save taken from an unfilled store would replace the loaded topics in the file.
 */
#include "corvane/pellix/api/monitor/monitor.h"

#include "corvane/pellix/core/log.h"
#include "corvane/pellix/dx/topic.h"
#include "corvane/pellix/helper/core_config.h"
#include "corvane/pellix/helper/defaults.h"
#include "corvane/pellix/hubd/translate.h"

namespace voq::corvane::pellix::api::monitor {

namespace {

// Freezes a table behind a pointer to const. A holder can read it without a lock, because a change
// swaps in a new object and leaves this one as it was.
std::shared_ptr<const MonitorTable> Share(MonitorTable table) {
  return std::make_shared<const MonitorTable>(std::move(table));
}

}  // namespace

std::shared_ptr<Monitor> Monitor::New(std::shared_ptr<providers::DevDBIface> device,
                                      std::shared_ptr<providers::VirtualTagIface> virtualTags,
                                      std::shared_ptr<providers::FieldbusCtrl> fieldbus, vartek::Tagf* tagf,
                                      vartek::Tagf* subscriber, MonitorOptions options) {
  // Copied out here because options.mgr is moved into the manager further down, while the log is
  // still needed for its failure message and for the module.
  const pkg::orvanta::Entry log = options.mgr.log.value_or(core::Log());
  auto providers =
      std::make_shared<providers::Providers>(std::move(device), std::move(virtualTags), std::move(fieldbus));
  (void)GetMonitorDB();

  const MonitorTable fallback{.Mode = "dx", .TTL = kMinTTL, .Nodes = {}};
  const std::string bytes =
      helper::Config().LoadWithDefault(helper::CurrentHubDefaults()->monitor_config_file, fallback).value_or("");
  MonitorTable table;
  if (auto decoded = DecodeMonitorTable(bytes)) {
    table = std::move(*decoded);
  } else {
    auto [mode, ttl, nodes] = GetMonitorDB().Migrate(bytes);
    table = MonitorTable{.Mode = std::move(mode), .TTL = ttl, .Nodes = std::move(nodes)};
  }
  // A document can decode and still lack these values: `{}` gives an empty Mode, which becomes
  // "dx" here. The manager below must receive the corrected pair.
  if (table.Mode.empty()) table.Mode = "dx";
  if (table.TTL < kMinTTL) table.TTL = kMinTTL;

  auto mgr = NewMonitorMgr(table.Mode, table.TTL, tagf, subscriber, std::move(options.mgr));
  if (!mgr) {
    log.Errorf("create monitor manager failed: %v", mgr.error().message());
    return nullptr;
  }
  return std::make_shared<Monitor>(std::move(providers), std::move(*mgr), std::move(table), log);
}

// The table becomes the first snapshot at once, so table() does not return null even before Init
// has run. The web monitor list stays empty until then.
Monitor::Monitor(std::shared_ptr<providers::Providers> providers, std::shared_ptr<MonitorMgr> mgr, MonitorTable table,
                 pkg::orvanta::Entry log)
    : providers_(std::move(providers)), mgr_(std::move(mgr)), log_(std::move(log)), table_(Share(std::move(table))) {}

// The lock covers only the copy of the pointer. A caller that keeps the result sees one consistent
// table, even if setTable replaces it meanwhile.
std::shared_ptr<const MonitorTable> Monitor::table() const {
  std::lock_guard lock(tableMutex_);
  return table_;
}

void Monitor::setTable(MonitorTable table) {
  auto shared = Share(std::move(table));
  std::lock_guard lock(tableMutex_);
  table_ = std::move(shared);
}

void Monitor::Init(core::Context& /*ctx*/) {
  // A copy, since the snapshot is const and MonitorDB::Init edits its argument in place, removing
  // stream watchers and raising a short lifetime.
  MonitorTable loaded = *table();
  GetMonitorDB().Init(loaded, {std::string(kStreamWatcherMark)});
  setTable(std::move(loaded));
  // Has to follow setTable: the save reads the snapshot, so in the other order the file would get
  // the table as it was before pruning.
  updateConfig();

  const std::string bytes =
      helper::Config().LoadWithDefault(helper::CurrentHubDefaults()->web_monitor_file, WebMonitorList{}).value_or("");
  auto list = DecodeWebMonitorList(bytes);
  std::lock_guard lock(mutex_);
  // A file that does not decode gives an empty list instead of stopping the start.
  monitCache_ = list ? std::move(*list) : WebMonitorList{};
}

void Monitor::Index(helper::CoreRouteBase& route) {
  // The callable holds a bare `this`, so the routes must not be served once the module is
  // destroyed.
  const auto bind = [this](helper::Reply (Monitor::*handler)(helper::RequestData&)) {
    return [this, handler](helper::RequestData& request) { return (this->*handler)(request); };
  };
  // The watch lists name many tags at once; a publish, a setting or a virtual tag is one value.
  route.SetBodyLimit(voq::internal::web::kDocumentBody);
  route.SetEndpointHandler(helper::MethodGet, "tags/monitor/:provider/:source", bind(&Monitor::GetMonitorStats));
  route.SetEndpointHandler(helper::MethodGet, "tags/monitor/enable", bind(&Monitor::GetEnabledList));
  route.SetEndpointHandler(helper::MethodPost, "tags/monitor/enable", bind(&Monitor::PostMonitorEnable));
  route.SetEndpointHandler(helper::MethodPost, "tags/monitor/disable", bind(&Monitor::PostMonitorDisable));
  route.SetEndpointHandler(helper::MethodGet, "tags/_/monitored", bind(&Monitor::GetMonitorList));
  route.SetEndpointHandler(helper::MethodPut, "tags/_/monitored", bind(&Monitor::PutMonitorList));
  route.SetEndpointHandler(helper::MethodDelete, "tags/_/monitored", bind(&Monitor::DeleteMonitorList));
  route.SetBodyLimit(voq::internal::web::kSmallBody);
  route.SetEndpointHandler(helper::MethodPost, "tags/publish", bind(&Monitor::PostTagPublish));
  route.SetEndpointHandler(helper::MethodPost, "tags/virtual/publish", bind(&Monitor::PostVirtualTagPublish));
  route.SetEndpointHandler(helper::MethodPut, "tags/persistence", bind(&Monitor::PutHubCommand));
  route.SetEndpointHandler(helper::MethodPost, "tags/virtual", bind(&Monitor::PostVirtualTag));
  route.SetEndpointHandler(helper::MethodPut, "tags/virtual", bind(&Monitor::PutVirtualTag));
  route.SetEndpointHandler(helper::MethodDelete, "tags/virtual", bind(&Monitor::DelVirtualTag));
  route.SetEndpointHandler(helper::MethodDelete, "tags/virtual/:source", bind(&Monitor::DeleteVirtualTag));
  route.SetEndpointHandler(helper::MethodDelete, "tags/virtual/:source/:tag", bind(&Monitor::DeleteVirtualTag));
}

Result<> Monitor::Start() {
  for (const auto& tag : providers_->GetTagList(providers::kProviderVirtual)) {
    (void)mgr_->SetKey(dx::GetTopic(providers::kProviderVirtual, tag.SrcName, tag.TagName),
                       hubd::PublishTypeCode(tag.DataType));
  }
  return {};
}

Result<> Monitor::EnableTags() {
  // Each topic resumes with its own stored interval, not kEnableInterval. Topics held only by
  // streams are gone by now, because Init dropped them.
  for (const auto& [topic, node] : table()->Nodes) (void)providers_->EnableTag(topic, node.Interval);
  return {};
}

Result<> Monitor::tagControl(bool enable, const std::string& id, const std::vector<std::string>& topics) {
  MonitorDB& db = GetMonitorDB();
  for (const auto& topic : topics) {
    if (enable) {
      // Add refuses only an empty id or topic. Topics handled earlier in the loop stay changed in
      // the store, but this return skips the snapshot and the file.
      if (auto added = db.Add(id, topic, kEnableInterval, 0); !added) return std::unexpected(added.error());
      if (auto enabled = providers_->EnableTag(topic, kEnableInterval); !enabled) {
        log_.Info("cannot enable tag monitoring: " + enabled.error().message());
      }
      continue;
    }
    const auto [left, error] = db.Del(id, topic);
    // Del pairs an error with a count of 0, so this test must come before the one for no watchers
    // left. Otherwise an unknown id would stop the sampling.
    if (error) {
      // The topic may still be watched by others: its sampling stays.
      log_.Info("cannot delete tags from monitor db: " + error->message());
      continue;
    }
    // With watchers u1 and u2, disabling for u1 leaves 1 and sampling goes on; disabling for u2
    // then leaves 0 and stops it. kSuperWatcher gets 0 at once, whoever else is watching.
    if (left == 0) {
      if (auto disabled = providers_->DisableTag(topic); !disabled) {
        log_.Info("cannot disable tag monitoring: " + disabled.error().message());
      }
    }
  }
  // Taken before the store is read, so that reading, publishing and saving form one step.
  // Otherwise, of two concurrent calls, the one with the older copy could write last and undo the
  // other's change in the file.
  std::lock_guard save(saveMutex_);
  auto [mode, ttl, nodes] = db.Get();
  setTable(MonitorTable{.Mode = std::move(mode), .TTL = ttl, .Nodes = std::move(nodes)});
  saveTableLocked();
  return {};
}

// Copies the pointer first, so tableMutex_ is free during the file write and readers do not wait
// for it. A failed save is only logged: memory then stays ahead of the file until a later save
// succeeds.
void Monitor::saveTableLocked() {
  const auto snapshot = table();
  if (auto saved = helper::Config().UpdateDB(helper::CurrentHubDefaults()->monitor_config_file, *snapshot);
      saved.error) {
    log_.Errorf("update configuration failed: %v", saved.error->message());
  }
}

void Monitor::updateConfig() {
  std::lock_guard save(saveMutex_);
  saveTableLocked();
}

// Must not lock mutex_ itself: std::mutex is not recursive and the caller already has it.
void Monitor::updateWebMonitored() {
  // Callers hold mutex_, which also keeps the saves of this file one at a time.
  if (auto saved = helper::Config().UpdateDB(helper::CurrentHubDefaults()->web_monitor_file, monitCache_);
      saved.error) {
    log_.Errorf("update web monitored failed: %v", saved.error->message());
  }
}

WebMonitorList Monitor::getEnabledList() const {
  WebMonitorList list;
  for (const auto& [topic, node] : table()->Nodes) {
    // One watcher without the mark is enough to list the topic. The mark is searched without its
    // first character, which matches more ids than the full mark passed to MonitorDB::Init.
    const bool watched = std::ranges::any_of(node.Watcher, [](const auto& watcher) {
      return watcher.first.find(kStreamWatcherMark.substr(1)) == std::string::npos;
    });
    if (!watched) continue;
    // Only a hand-edited file can hold a topic of fewer than three parts: it is left out.
    const std::size_t first = topic.find('/');
    if (first == std::string::npos) continue;
    const std::size_t second = topic.find('/', first + 1);
    if (second == std::string::npos) continue;
    const std::size_t third = topic.find('/', second + 1);
    // For "a/b/c/d" the slashes are at 1, 3 and 5, so "c" is added under list["a"]["b"] and the
    // fourth part is dropped. Without a third slash the name runs to the end of the topic.
    list[topic.substr(0, first)][topic.substr(first + 1, second - first - 1)].push_back(
        topic.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1));
  }
  return list;
}

}  // namespace voq::corvane::pellix::api::monitor
