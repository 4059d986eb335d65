#pragma once
// The plugin "message uploader": per connection id, a group controller with the connection's group
// file and its message groups; the routes under PluginAPIPrefix + "/messages" through which the
// device-management service and users read and change groups; the cloud commands
// "message-policy-get" and "message-policy-put"; one monitor report per enabled group.
//
// One reader-writer lock guards the controller table and the group lists. Every change holds it
// exclusively from its checks to the start of the new groups, stops included, so two changes never
// interleave and the file, the list and the running groups always agree. The monitor does not take
// it: a group's byte-count input, which a stop waits for, asks the worker for the monitor reports.
// It reads a snapshot of the table, published under the lock after each change.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/jq/runner.h"
#include "internal/task/context.h"
#include "internal/task/task_group.h"
#include "internal/util/log.h"
#include "internal/web/web.h"
#include "plugin/message/group_controller.h"
#include "types/commands.h"
#include "types/types.h"

namespace voq::plugin::message {

struct PluginOptions {
  // Empty: the settings' ConfigFolderPath and PluginAPIPrefix.
  std::string config_folder;
  std::string plugin_api_prefix;
  GroupOptions group;
  // The bound of the reload route's stop.
  std::chrono::milliseconds reload_stop_bound{30000};
  // Where the format test route runs its programs; none: FormatTestRunner(). It outlives the plugin.
  internal::jq::Runner* format_tests = nullptr;
};

class Plugin final : public types::Plugin, public types::MessageCommands {
 public:
  Plugin(const internal::task::ContextPtr& context, types::RemoteWorker& worker, PluginOptions options);
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;
  // Waits for a stop still under way and stops what runs.
  ~Plugin() override;

  Result<> DeleteConnection(const std::string& connection_id) override;
  std::vector<::ipc::MonitorResponse> GetMonitor() override;
  std::string GetName() override { return "message uploader"; }
  Result<> InitAPIs(internal::web::Router& router) override;
  Result<> RestartConnection(const std::string& connection_id) override;
  Result<> Start() override;
  Result<> Stop(const internal::task::ContextPtr& context) override;

  types::CommandResult DoMessageControlCommand(const types::CommandContext& ctx, const std::string& connection_id,
                                               const std::string& name, const std::string& payload) override;
  // Replaces the connection's groups with the payload's member "groups".
  Result<> Update(const std::string& connection_id, const std::string& payload);

  // The message folder: "messages" under the configuration folder.
  [[nodiscard]] const std::string& Folder() const { return folder_; }

 private:
  using ControllerPtr = std::shared_ptr<groupController>;
  // What the monitor reads: per connection, in ascending order, its groups.
  using MonitorView = std::vector<std::pair<std::string, std::vector<std::shared_ptr<GroupEntry>>>>;

  // Under the exclusive lock.
  void startLocked();
  void stopAllLocked();
  void publishLocked();
  // The connection's controller, or a new one with an empty list that is not in the table yet.
  [[nodiscard]] ControllerPtr controllerLocked(const std::string& connection_id) const;
  // Makes confs the connection's list, ids assigned: the file first, so that on an error nothing
  // has changed; then the old groups stop and the new ones start.
  Result<> replaceAllLocked(const std::string& connection_id, std::vector<ConfEntry> confs);

  // Update on behalf of a command: nothing changes once its call has ended (the worker stops, or
  // the caller gave up) while it waited for the lock.
  Result<> update(const types::CommandContext& ctx, const std::string& connection_id, const std::string& payload);

  [[nodiscard]] std::vector<ConfEntry> groupsOf(const std::string& connection_id) const;
  [[nodiscard]] std::string commandReply(const std::string& connection_id) const;

  // Routes.
  void getGroups(internal::web::Call& call);
  void putGroups(internal::web::Call& call);
  void postGroup(internal::web::Call& call);
  void getGroup(internal::web::Call& call);
  void putGroup(internal::web::Call& call);
  void deleteGroup(internal::web::Call& call);
  void testFormat(internal::web::Call& call);
  void reload(internal::web::Call& call);
  // The header connectionid: empty when absent and not required; 400 when it is required and
  // missing, or present and not one path component.
  std::string connectionHeader(internal::web::Call& call, bool required) const;

  types::RemoteWorker& worker_;
  const internal::task::ContextPtr ctx_;
  const PluginOptions options_;
  const std::string folder_;
  const std::string apiPrefix_;
  internal::util::Entry log_;

  mutable std::shared_mutex lock_;
  std::map<std::string, ControllerPtr> controllers_;

  mutable std::mutex viewMutex_;
  std::shared_ptr<const MonitorView> view_;

  // Stops that outlive the deadline of their caller.
  internal::task::TaskGroup stopTasks_;
};

// The plugin's constructor as the worker registers it.
std::shared_ptr<types::Plugin> New(const internal::task::ContextPtr& context, types::RemoteWorker& worker);
std::shared_ptr<types::Plugin> NewWithOptions(const internal::task::ContextPtr& context, types::RemoteWorker& worker,
                                              PluginOptions options);

}  // namespace voq::plugin::message
