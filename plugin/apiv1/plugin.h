#pragma once
// The plugin "apiV1": the cloud's commands "orvanta-api-v1", one request of the platform's
// application API made on the cloud's behalf unless its path and method are on the blacklist, and
// "system-reboot", which asks the platform to reboot the device 5 s after answering. No routes, no
// per-connection state, no monitor items.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/task/context.h"
#include "internal/task/task_group.h"
#include "internal/util/log.h"
#include "plugin/apiv1/blacklist.h"
#include "types/commands.h"
#include "types/types.h"

namespace voq::plugin::apiv1 {

class Plugin final : public types::Plugin, public types::APIv1Commands {
 public:
  Plugin(const internal::task::ContextPtr& context, types::RemoteWorker& worker, internal::util::Entry log,
         conf configuration);
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;
  // Ends a reboot that is still waiting or asking: the process is ending.
  ~Plugin() override;

  Result<> DeleteConnection(const std::string&) override { return {}; }
  std::vector<::ipc::MonitorResponse> GetMonitor() override { return {}; }
  std::string GetName() override { return "apiV1"; }
  Result<> InitAPIs(internal::web::Router&) override { return {}; }
  Result<> RestartConnection(const std::string&) override { return {}; }
  Result<> Start() override { return {}; }
  // Nothing to wait for: a reboot already asked for goes ahead.
  Result<> Stop(const internal::task::ContextPtr& context) override;

  types::CommandResult DoOrvantaAPIv1(const types::CommandContext& ctx, const std::string& connection_id,
                                      const std::string& name, const std::string& payload) override;
  types::CommandResult DoSystemRebootCommand(const types::CommandContext& ctx, const std::string& connection_id,
                                             const std::string& name, const std::string& payload) override;

  [[nodiscard]] const conf& Conf() const { return conf_; }

 private:
  void reboot();

  types::RemoteWorker& worker_;
  const internal::task::ContextPtr externalCtx_;
  const internal::util::Entry log_;
  const conf conf_;
  // The reboot tasks outlive the plugin's stop, and end only with the plugin.
  const internal::task::ContextPtr rebootCtx_;
  internal::task::TaskGroup reboots_;
};

// The constructor that the worker registers: none, after an error line, when the built-in
// blacklist does not decode.
std::shared_ptr<types::Plugin> New(const internal::task::ContextPtr& context, types::RemoteWorker& worker);
// The same with a blacklist text of the caller's.
std::shared_ptr<types::Plugin> NewWithBlackList(const internal::task::ContextPtr& context, types::RemoteWorker& worker,
                                                std::string_view blacklist);

}  // namespace voq::plugin::apiv1
