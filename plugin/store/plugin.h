#pragma once
// The plugin "store": per connection id, the store setting in a JSON file and one store-and-forward
// engine that runs while the setting is enabled; the routes under PluginAPIPrefix + "/stores"
// through which the device-management service reads and writes the setting; one monitor report per
// enabled store. At construction a store configuration of the older single-file layout is split
// into per-connection files.
//
// One lock guards the engine table and every change of an engine (routes, lifecycle calls, the
// monitor); starting and stopping an engine happen under it, so a PUT returns after the old engine
// has ended and the new one has started.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/task/context.h"
#include "internal/util/log.h"
#include "internal/web/web.h"
#include "plugin/store/storer.h"
#include "types/types.h"

namespace voq::plugin::store {

struct PluginOptions {
  // Empty: the settings' ConfigFolderPath and PluginAPIPrefix.
  std::string config_folder;
  std::string plugin_api_prefix;
  // The engines' options; their new_log makes the plugin's own logger too.
  StorerOptions storer;
};

class Plugin final : public types::Plugin {
 public:
  Plugin(const internal::task::ContextPtr& context, types::RemoteWorker& worker, PluginOptions options);
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;
  // Stops every engine.
  ~Plugin() override;

  Result<> DeleteConnection(const std::string& connection_id) override;
  std::vector<::ipc::MonitorResponse> GetMonitor() override;
  std::string GetName() override { return "store"; }
  Result<> InitAPIs(internal::web::Router& router) override;
  Result<> RestartConnection(const std::string& connection_id) override;
  Result<> Start() override;
  Result<> Stop(const internal::task::ContextPtr& context) override;

  // The store folder: "store" under the configuration folder.
  [[nodiscard]] const std::string& Folder() const { return folder_; }

 private:
  void configUpgrade();
  // Reads a setting file into a new engine; none when the file does not decode.
  std::shared_ptr<Storer> load(const std::string& connection_id, const std::string& path);
  void startLocked();
  void stopAllLocked();

  void getConf(internal::web::Call& call);
  void putConf(internal::web::Call& call);
  void restart(internal::web::Call& call);
  // The header connectionid; raises 400 when it is missing or no single path component.
  std::string connectionID(internal::web::Call& call) const;
  // The disk list for the reply, with the database's folder made; none after a failed lookup.
  database::DiskList currentDisks(const std::string& disk_name, const std::string& connection_id) const;

  types::RemoteWorker& worker_;
  const internal::task::ContextPtr ctx_;
  const PluginOptions options_;
  const std::string folder_;
  const std::string apiPrefix_;
  internal::util::Entry log_;

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Storer>> storers_;
};

// The plugin's constructor as the worker registers it.
std::shared_ptr<types::Plugin> New(const internal::task::ContextPtr& context, types::RemoteWorker& worker);
std::shared_ptr<types::Plugin> NewWithOptions(const internal::task::ContextPtr& context, types::RemoteWorker& worker,
                                              PluginOptions options);

}  // namespace voq::plugin::store
