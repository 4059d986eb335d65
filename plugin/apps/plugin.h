#pragma once
// The plugin "appman": the cloud's commands "orvanta-software-upgrade-check", which asks the
// platform's application manager for the system updates available, and "orvanta-software-upgrade",
// which installs the one available update. No routes, no per-connection state, no monitor items.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/task/context.h"
#include "plugin/apps/appman.h"
#include "types/commands.h"
#include "types/types.h"

namespace voq::plugin::apps {

class Plugin final : public types::Plugin, public types::SoftwareUpgradeCommands {
 public:
  Plugin(const internal::task::ContextPtr& context, types::RemoteWorker& worker);
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  Result<> DeleteConnection(const std::string&) override { return {}; }
  std::vector<::ipc::MonitorResponse> GetMonitor() override { return {}; }
  std::string GetName() override { return "appman"; }
  Result<> InitAPIs(internal::web::Router&) override { return {}; }
  Result<> RestartConnection(const std::string&) override { return {}; }
  Result<> Start() override;
  Result<> Stop(const internal::task::ContextPtr& context) override;

  // Chooses by the command name; the connection id and the payload take no part. Any error makes
  // the code 400.
  types::CommandResult DoSoftwareUpgrade(const types::CommandContext& ctx, const std::string& connection_id,
                                         const std::string& name, const std::string& payload) override;

  // GET "/api/v1/system/update?scan=true&patches=false".
  types::CommandResult upgradeCheck(const types::CommandContext& ctx);
  // The check, then, when it offers exactly one update with a name, PUT "/api/v1/system/update"
  // with that name in a JSON list.
  types::CommandResult upgradeInstall(const types::CommandContext& ctx);

  [[nodiscard]] const appman& Appman() const { return appman_; }

 private:
  types::RemoteWorker& worker_;
  const internal::task::ContextPtr externalCtx_;
  std::mutex mutex_;
  // Made by Start; its presence marks the plugin as started.
  internal::task::ContextPtr ctx_;
  const appman appman_;
};

std::shared_ptr<types::Plugin> New(const internal::task::ContextPtr& context, types::RemoteWorker& worker);

}  // namespace voq::plugin::apps
