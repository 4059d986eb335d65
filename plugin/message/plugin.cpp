/*
 * Holds one controller per connection id, filled from the group files, and replaces its groups
 * when the worker, a command or a payload asks for it. Start reads the folder into a new table; a
 * payload is validated before the lock is taken, then saved, and only then do the old groups make
 * way for the new. After each change the table is copied into view_, the only shared state
 * GetMonitor reads. Stop hands its work to stopTasks_, which Start and the destructor join before
 * they take lock_.
 */
#include "plugin/message/plugin.h"

#include <algorithm>
#include <filesystem>

#include "internal/base/file.h"
#include "internal/gofmt/gofmt.h"
#include "internal/jsonpath/jsonpath.h"
#include "internal/messages/output/service.h"
#include "internal/util/connection_id.h"
#include "internal/util/settings.h"
#include "internal/util/stamp_time.h"
#include "pkg/ipc/json.h"
#include "pkg/ipc/monitor_item.h"
#include "plugin/message/group_file.h"
#include "plugin/message/validate.h"

namespace voq::plugin::message {

namespace fs = std::filesystem;
using internal::task::Context;

namespace {

using pkg::ipc::IntMonitorItem;
using pkg::ipc::TextMonitorItem;

// A folder given in the options wins over the settings; with "/a" the result is "/a/messages".
std::string MessageFolder(const PluginOptions& options) {
  const std::string base =
      options.config_folder.empty() ? internal::util::GetCloudSetting().ConfigFolderPath : options.config_folder;
  return (fs::path(base) / "messages").string();
}

std::string APIPrefix(const PluginOptions& options) {
  return options.plugin_api_prefix.empty() ? internal::util::GetCloudSetting().PluginAPIPrefix
                                           : options.plugin_api_prefix;
}

// The files below folder in the order of a walk: the entries of each folder by name, a subfolder's
// files where the subfolder stands. Nothing when the folder cannot be read.
void Walk(const fs::path& folder, std::vector<fs::path>& files) {
  std::error_code error;
  std::vector<fs::directory_entry> entries;
  // A failing step sets error and ends the loop without throwing; the entries read up to then are
  // still walked.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) entries.push_back(*it);
  // A directory iterator promises no order, and the order matters: when two files give the same
  // id, startLocked keeps the later one. "voq-1.json.bak" sorts after "voq-1.json" and so takes
  // its place.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& entry : entries) {
    // A link to a folder is not walked: it could lead anywhere (the group may place one here).
    if (entry.is_directory(error) && !entry.is_symlink(error)) {
      Walk(entry.path(), files);
    } else {
      // Links, pipes and entries whose kind cannot be told land here as well; load decides whether
      // they can be read.
      files.push_back(entry.path());
    }
  }
}

// The entries are shared because the controller and the published view point to the same ones: a
// monitor call still reading an older view keeps its entries alive after the controller has
// dropped them.
std::vector<std::shared_ptr<GroupEntry>> Entries(const std::vector<ConfEntry>& confs) {
  std::vector<std::shared_ptr<GroupEntry>> groups;
  groups.reserve(confs.size());
  for (const auto& conf : confs) groups.push_back(std::make_shared<GroupEntry>(conf));
  return groups;
}

std::optional<std::int64_t> Seconds(std::chrono::system_clock::time_point time) {
  // A default time point means that nothing has happened yet; it is passed on as none rather than
  // as second 0.
  if (time == std::chrono::system_clock::time_point{}) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

::ipc::MonitorResponse GroupReport(const GroupMonitor& group, const std::string& connection_id, std::size_t position) {
  // The group id reported below is unique across connections as long as ids stay below 1000: id 3
  // of the first connection gives 1003, id 5 of the second 2005. The position is the place in the
  // view, so removing a connection shifts the numbers of those after it.
  const auto& threshold = group.conf.Threshold;
  const std::int64_t limit = threshold.Mode == "byTime" ? threshold.GetMaxSize() : threshold.Size;
  ::ipc::MonitorResponse report;
  report.set_name("message uploader");
  report.set_type("plugin");
  *report.add_items() = IntMonitorItem("group id", "", group.conf.ID + 1000 * static_cast<std::int64_t>(position + 1));
  *report.add_items() = TextMonitorItem("connection id", "stringValue", "", connection_id);
  *report.add_items() = TextMonitorItem("connection state", "enumValue", "", group.state);
  *report.add_items() =
      IntMonitorItem("tags input queue", std::to_string(internal::messages::output::kQueueCapacity), group.queue_count);
  *report.add_items() = IntMonitorItem("buffer tags count", "", group.tag_count);
  *report.add_items() = IntMonitorItem("buffer message size", std::to_string(limit), group.last_data_len);
  *report.add_items() =
      IntMonitorItem("last upload size", internal::util::StampTime(Seconds(group.last_upload_time)), group.last_upload_size);
  *report.add_items() = TextMonitorItem("last timer timeout time", "stringValue", std::to_string(threshold.Time),
                                 internal::util::StampTime(Seconds(group.last_timeout)));
  return report;
}

}  // namespace

std::shared_ptr<types::Plugin> New(const internal::task::ContextPtr& context, types::RemoteWorker& worker) {
  return NewWithOptions(context, worker, {});
}

std::shared_ptr<types::Plugin> NewWithOptions(const internal::task::ContextPtr& context, types::RemoteWorker& worker,
                                              PluginOptions options) {
  return std::make_shared<Plugin>(context, worker, std::move(options));
}

Plugin::Plugin(const internal::task::ContextPtr& context, types::RemoteWorker& worker, PluginOptions options)
    : worker_(worker),
      ctx_(context),
      options_(std::move(options)),
      folder_(MessageFolder(options_)),
      apiPrefix_(APIPrefix(options_)),
      log_((options_.group.new_log ? options_.group.new_log() : internal::util::LogNew())
               .WithField("origin", "message uploader")) {
  // Runs before any Start, so the walk already finds the split files. The parent of folder_ is the
  // configuration folder, where the older file lies.
  configUpgrade(fs::path(folder_).parent_path().string(), folder_, log_);
}

Plugin::~Plugin() {
  // Joined without holding lock_, since a pending stop needs that lock to finish; the other way
  // round would deadlock. The tasks also use this object, so none may outlive it.
  stopTasks_.join();
  std::unique_lock lock(lock_);
  stopAllLocked();
}

void Plugin::publishLocked() {
  // A new view is built each time and the published one is never altered, so readers need
  // viewMutex_ only to copy the pointer. The map's order makes the view ascending by id.
  auto view = std::make_shared<MonitorView>();
  for (const auto& [id, controller] : controllers_) view->emplace_back(id, controller->groups);
  std::lock_guard lock(viewMutex_);
  view_ = std::move(view);
}

Plugin::ControllerPtr Plugin::controllerLocked(const std::string& connection_id) const {
  // A known controller keeps the path its list was read from, such as "sub/voq-2.json", so a
  // change goes back to that file; a new one gets a file directly in folder_.
  if (const auto found = controllers_.find(connection_id); found != controllers_.end()) return found->second;
  return std::make_shared<groupController>(connection_id, (fs::path(folder_) / (connection_id + ".json")).string(),
                                           std::vector<std::shared_ptr<GroupEntry>>{});
}

Result<> Plugin::Start() {
  // A stop that outlived its caller's deadline ends first: old and new groups would send the same
  // message ids side by side.
  stopTasks_.join();
  // Taken only after the join, because the stop being waited for needs this same lock.
  std::unique_lock lock(lock_);
  startLocked();
  return {};
}

void Plugin::startLocked() {
  // Whatever runs now is stopped before its controller is dropped.
  stopAllLocked();
  std::vector<fs::path> files;
  Walk(folder_, files);
  std::map<std::string, ControllerPtr> table;
  for (const auto& file : files) {
    const std::string name = file.filename().string();
    // The leftover of a write that did not finish.
    if (name.ends_with(internal::base::kAtomicWriteSuffix)) continue;
    // Cuts at the first ".json": "voq-1.json.bak" gives "voq-1". Without that text find returns
    // npos and the whole name is the id.
    const std::string id = name.substr(0, name.find(".json"));
    if (!internal::util::ValidConnectionID(id)) {
      log_.Warnf("skip messages conf %s: its name gives no valid connectionID", file.string());
      continue;
    }
    const auto text = load(file.string(), log_);
    // load has already logged the reason; the other files still load.
    if (!text) continue;
    auto list = DecodeGroupList(*text);
    if (!list) {
      log_.Warnf("load conf context failed, err:%v", list.error());
      continue;
    }
    // Fills in modes in memory only, the file stays as it is: a group without a mode becomes
    // "byTime" at size 4096 and "bySize" at size 10.
    FillModes(*list);
    table[id] = std::make_shared<groupController>(id, file.string(), Entries(*list));
  }
  controllers_ = std::move(table);
  // Published before the groups start, so a monitor report requested during the start already sees
  // the new entries.
  publishLocked();
  for (const auto& [id, controller] : controllers_) controller->start(-1, worker_, options_.group, log_);
}

void Plugin::stopAllLocked() {
  for (const auto& [id, controller] : controllers_) controller->stop(-1);
}

Result<> Plugin::Stop(const internal::task::ContextPtr& context) {
  // Two contexts tell the outcomes apart: finished is ended only by the task, while waiting also
  // ends with the caller's context.
  const auto finished = Context::WithCancel(Context::Background());
  const auto waiting = Context::WithCancel(context);
  stopTasks_.spawn([this, finished, waiting] {
    {
      // The lock is taken inside the task, so waiting for another change also counts against the
      // caller's deadline.
      std::unique_lock lock(lock_);
      stopAllLocked();
    }
    // Must come before waiting is cancelled: otherwise the caller could wake, find finished still
    // open and report a timeout for a stop that succeeded.
    finished->cancel();
    waiting->cancel();
  });
  waiting->wait();
  if (!finished->done()) return Fail("stop timeout");
  return {};
}

Result<> Plugin::DeleteConnection(const std::string& connection_id) {
  std::unique_lock lock(lock_);
  // An unknown connection is logged and counts as success, so deleting twice does no harm.
  const auto found = controllers_.find(connection_id);
  if (found == controllers_.end()) {
    log_.Warnf("connection:%s messages is not found", connection_id);
    return {};
  }
  found->second->stop(-1);
  std::error_code error;
  // remove returns false without an error when the file is already gone; only a real failure is
  // logged.
  if (!fs::remove(found->second->path, error) && error) {
    log_.Errorf("connection:%s remove messages conf failed, err:%v", connection_id, error.message());
  }
  controllers_.erase(found);
  publishLocked();
  return {};
}

Result<> Plugin::RestartConnection(const std::string& connection_id) {
  std::unique_lock lock(lock_);
  const auto found = controllers_.find(connection_id);
  if (found == controllers_.end()) {
    log_.Warnf("connection:%s messages is not found", connection_id);
    return {};
  }
  auto& controller = *found->second;
  controller.stop(-1);
  // Emptied first, so a file that cannot be decoded leaves the connection with no groups instead
  // of the old ones.
  controller.groups.clear();
  // A file load refuses counts as an empty list. Modes are not filled in here, unlike at Start: a
  // group without one keeps the empty mode.
  auto list = DecodeGroupList(load(controller.path, log_).value_or("[]"));
  if (!list) {
    log_.Warnf("load conf[%s] context failed, err:%v", controller.path, list.error());
  } else {
    controller.groups = Entries(*list);
  }
  publishLocked();
  controller.start(-1, worker_, options_.group, log_);
  return {};
}

std::vector<::ipc::MonitorResponse> Plugin::GetMonitor() {
  std::shared_ptr<const MonitorView> view;
  {
    std::lock_guard lock(viewMutex_);
    // Copying the pointer keeps this view alive while reports are built, even if a change
    // publishes another meanwhile.
    view = view_;
  }
  std::vector<::ipc::MonitorResponse> reports;
  if (!view) return reports;
  for (std::size_t i = 0; i < view->size(); ++i) {
    const auto& [id, groups] = (*view)[i];
    for (const auto& group : groups) {
      // One reading serves both the check and the report, so they describe the same moment.
      const GroupMonitor state = group->Monitor();
      if (state.conf.Enable) reports.push_back(GroupReport(state, id, i));
    }
  }
  return reports;
}

Result<> Plugin::replaceAllLocked(const std::string& connection_id, std::vector<ConfEntry> confs) {
  auto controller = controllerLocked(connection_id);
  // Numbers the ids in confs itself, before the save, so file and groups agree: ids 0 and 5 become
  // 6 and 5, while 91 and 0 fail because 92 is out of range.
  if (auto assigned = AssignIDs(confs); !assigned) return assigned;
  if (auto saved = save(confs, controller->path); !saved) return saved;
  controller->stop(-1);
  controller->groups = Entries(confs);
  // A new controller enters the table only here, so a refused id or a failed save leaves no trace
  // of it.
  controllers_[connection_id] = controller;
  publishLocked();
  controller->start(-1, worker_, options_.group, log_);
  return {};
}

std::vector<ConfEntry> Plugin::groupsOf(const std::string& connection_id) const {
  // Returns copies made under the shared lock, so the caller builds its JSON without holding it.
  // An unknown connection reads as an empty list.
  std::shared_lock lock(lock_);
  const auto found = controllers_.find(connection_id);
  return found == controllers_.end() ? std::vector<ConfEntry>{} : found->second->Confs();
}

std::string Plugin::commandReply(const std::string& connection_id) const {
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["groups"] = GroupListJSON(groupsOf(connection_id));
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["data"] = std::move(data);
  return pkg::ipc::JSONText(reply);
}

Result<> Plugin::Update(const std::string& connection_id, const std::string& payload) {
  // Without a command context there is no call that could end early, so the check after the lock
  // is skipped.
  return update(nullptr, connection_id, payload);
}

Result<> Plugin::update(const types::CommandContext& ctx, const std::string& connection_id,
                        const std::string& payload) {
  // The id names the group file.
  if (!internal::util::ValidConnectionID(connection_id)) return Fail("invalid connectionID");
  // The raw text keeps the member's JSON type: the string "[]" arrives with its quotes and is
  // refused as no array. A payload without "groups" gives empty text, which validation refuses
  // too.
  const std::string groups = std::string(internal::jsonpath::Get(payload, "groups").raw);
  // Validated before the lock, so a bad payload neither waits for a running change nor holds one
  // up.
  auto list = validateMessages(groups);
  if (!list) return std::unexpected(list.error());
  std::unique_lock lock(lock_);
  if (ctx && ctx->done()) return Fail(ctx->err());
  return replaceAllLocked(connection_id, std::move(*list));
}

types::CommandResult Plugin::DoMessageControlCommand(const types::CommandContext& ctx, const std::string& connection_id,
                                                     const std::string& name, const std::string& payload) {
  if (name == "message-policy-get") return {200, commandReply(connection_id), std::nullopt};
  if (name == "message-policy-put") {
    if (auto updated = update(ctx, connection_id, payload); !updated) {
      return {400, updated.error().message(), updated.error()};
    }
    // The list is read back from the table, so the reply carries the ids that were assigned.
    return {200, commandReply(connection_id), std::nullopt};
  }
  return {400, "unknow command", Error("unknow command")};
}

}  // namespace voq::plugin::message
