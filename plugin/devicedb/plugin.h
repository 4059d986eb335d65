#pragma once
// The twin plugin "devicedb": one twin client per cloud connection, the per-connection twin
// settings behind the worker's HTTP API, the desired documents that the worker hands over, the
// report of every property and the clearing of reported members.
//
// One lock guards the client table and every slot's setting and client. The routes that store a
// setting, Start and Stop hold it exclusively from their lookup until the new client runs, so two
// changes of one connection never interleave and a client is never replaced while another task
// uses it; the readers (the GET routes, /onchange, /test, ReportAll, desired documents) share it
// while they use a slot. A client's event task never takes it, so closing a client under it cannot
// deadlock.
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/task/context.h"
#include "internal/task/task_group.h"
#include "internal/util/log.h"
#include "internal/web/web.h"
#include "plugin/devicedb/client.h"
#include "types/commands.h"
#include "types/types.h"

namespace voq::plugin::devicedb {

struct PluginOptions {
  // The download folder of URL-mode items is made anew at each start beside this name (this name
  // followed by "." and six random characters), and removed at the stop: anyone may have made
  // this name itself first.
  std::string downloadFolder = "/tmp/.cloud";
  // Pause between two attempts of a client's change-event stream.
  std::chrono::milliseconds eventRetry = std::chrono::seconds(5);
  // How long a twin-clear waits before it reports.
  std::chrono::milliseconds clearDelay = std::chrono::seconds(2);
  // The plugin's logger; the package logger (origin "devicedb") when absent.
  std::optional<internal::util::Entry> log{};
};

class Plugin final : public types::Plugin, public types::TwinCommands {
 public:
  Plugin(const internal::task::ContextPtr& externalCtx, types::RemoteWorker& worker, PluginOptions options = {});
  // Ends pending twin-clears and stops the clients.
  ~Plugin() override;
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // The plugin contract.
  Result<> DeleteConnection(const std::string& connection_id) override;
  std::vector<::ipc::MonitorResponse> GetMonitor() override;
  std::string GetName() override;
  Result<> InitAPIs(internal::web::Router& router) override;
  Result<> RestartConnection(const std::string& connection_id) override;
  Result<> Start() override;
  Result<> Stop(const internal::task::ContextPtr& context) override;

  // Applies one desired document of a connection; the worker's desired task calls it. The worker
  // does not look at the result, which ApplyDesired gives.
  void DesiredHandler(const std::string& connection_id, const std::string& key, const std::string& data) override;
  [[nodiscard]] Result<> ApplyDesired(const std::string& connection_id, const std::string& key, std::string data);
  // Answers 202 with the payload at once; after the clear delay, reports null for each name the
  // payload holds, one document per name. The delayed reports belong to the plugin, not to the
  // command's call, so the call's context is not used.
  types::CommandResult DoTwinClearCommand(const types::CommandContext& ctx, const std::string& connection_id,
                                          const std::string& name, const std::string& payload) override;
  // Reports every selected property of the connection, past the reported buffer.
  [[nodiscard]] Result<> ReportAll(const std::string& connection_id);

 private:
  // The position of the first slot whose setting names the connection, or -1. The caller holds
  // the lock.
  [[nodiscard]] int getDBIndex(const std::string& connection_id) const;
  [[nodiscard]] std::unique_ptr<dbClient> newClient(Setting setting);
  // Stores a changed setting of the slot: written to its file first (a failed write changes
  // nothing), then the slot's client is stopped, and replaced by a running one when the setting is
  // enabled. Under the exclusive lock.
  void storeSetting(std::size_t slot, Setting setting);
  void runClient(dbClient& client);
  // Removes this start's download folder with what it holds. Under the exclusive lock.
  void removeDownloadFolder();

  // Routes.
  void getConfiguration(internal::web::Call& call);
  void putConfiguration(internal::web::Call& call);
  void getPropertiesSource(internal::web::Call& call);
  void putPropertiesSource(internal::web::Call& call);
  void getPropertiesSelections(internal::web::Call& call);
  void putPropertiesSelections(internal::web::Call& call);
  void putPropertiesOnchange(internal::web::Call& call);
  void testPropertiesSelections(internal::web::Call& call);
  void reported(internal::web::Call& call);
  void userReported(internal::web::Call& call);
  void clear(internal::web::Call& call);

  types::RemoteWorker& worker;
  const internal::task::ContextPtr externalCtx;
  const PluginOptions options_;
  const internal::util::Entry log_;

  mutable std::shared_mutex lock_;
  // This start's download folder; under the lock.
  std::string downloadFolder_;
  std::vector<std::unique_ptr<dbClient>> clis;  // slots, never removed

  // Twin-clear tasks belong to the plugin: Stop ends their wait and joins them.
  const internal::task::ContextPtr clearCtx_;
  internal::task::TaskGroup clearTasks_;
};

// The constructor that the daemon registers for "devicedb".
[[nodiscard]] std::shared_ptr<types::Plugin> New(const internal::task::ContextPtr& context,
                                                 types::RemoteWorker& worker);

}  // namespace voq::plugin::devicedb
