/*
 * Carries the plugin from start to stop: it loads the stored settings, builds a client for each of
 * them, runs the enabled ones and later closes these and removes the download folder. The client
 * table and the folder's name change under the exclusive lock. Pending twin-clears are cancelled
 * and joined before that lock is taken.
 */
#include "plugin/devicedb/plugin.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "plugin/devicedb/conf.h"
#include "plugin/devicedb/private_folder.h"

namespace voq::plugin::devicedb {
namespace {

// The package's logger: the agent's logger with the origin "devicedb".
const internal::util::Entry& PackageLog() {
  static const internal::util::Entry log = internal::util::LogNew().WithField("origin", "devicedb");
  return log;
}

}  // namespace

std::shared_ptr<types::Plugin> New(const internal::task::ContextPtr& context, types::RemoteWorker& worker) {
  return std::make_shared<Plugin>(context, worker);
}

// A null context is replaced by the background one. The twin-clear context is a child of it, so it
// ends with its parent or at the stop.
Plugin::Plugin(const internal::task::ContextPtr& externalCtx_, types::RemoteWorker& worker_, PluginOptions options)
    : worker(worker_),
      externalCtx(externalCtx_ ? externalCtx_ : internal::task::Context::Background()),
      options_(std::move(options)),
      log_(options_.log ? *options_.log : PackageLog()),
      clearCtx_(internal::task::Context::WithCancel(externalCtx)) {}

Plugin::~Plugin() {
  clearCtx_->cancel();
  clearTasks_.join();
  std::unique_lock guard(lock_);
  clis.clear();  // each client stops its event task as it goes
  removeDownloadFolder();
}

Result<> Plugin::DeleteConnection(const std::string&) {
  return {};
}

std::vector<::ipc::MonitorResponse> Plugin::GetMonitor() {
  return {};
}

std::string Plugin::GetName() {
  return "devicedb";
}

Result<> Plugin::RestartConnection(const std::string&) {
  return {};
}

// The client receives the folder's name when it is built, so Start must set downloadFolder_ before
// it calls this.
std::unique_ptr<dbClient> Plugin::newClient(Setting setting) {
  return dbNew(
      worker, std::move(setting),
      {.pluginLog = log_, .eventRetry = options_.eventRetry, .owner = externalCtx, .downloadFolder = downloadFolder_});
}

void Plugin::runClient(dbClient& client) {
  client.run(externalCtx);
}

int Plugin::getDBIndex(const std::string& connection_id) const {
  for (std::size_t i = 0; i < clis.size(); ++i) {
    if (clis[i] && clis[i]->conf.ConnectionID == connection_id) return static_cast<int>(i);
  }
  return -1;
}

Result<> Plugin::Start() {
  // The folder of URL-mode downloads, the plugin's alone; without it those items end "fail", the
  // rest still works.
  auto fresh = MakeFreshPrivateFolder(options_.downloadFolder);
  if (!fresh) log_.Warnf("download folder unusable, err:%s", fresh.error());
  auto settings = loadConf(log_);
  std::unique_lock guard(lock_);
  // A repeated start would otherwise leave the earlier folder behind, since its name is
  // overwritten next.
  removeDownloadFolder();
  downloadFolder_ = fresh ? *fresh : std::string();
  clis.clear();
  for (auto& setting : settings) {
    // Both values are copied now because the setting is moved into the client below.
    const bool enabled = setting.Enable;
    const std::string id = setting.ConnectionID;
    auto client = newClient(std::move(setting));
    if (enabled) {
      runClient(*client);
      log_.Infof("connectionID:%s db client started", id);
    }
    // A disabled connection keeps its slot too, so that getDBIndex finds it.
    clis.push_back(std::move(client));
  }
  return {};
}

Result<> Plugin::Stop(const internal::task::ContextPtr&) {
  // A twin-clear still waiting reports nothing.
  clearCtx_->cancel();
  clearTasks_.join();
  std::unique_lock guard(lock_);
  for (auto& client : clis) {
    if (!client->conf.Enable) continue;
    client->close();
    log_.Infof("connectionID:%s db client stopped", client->conf.ConnectionID);
  }
  removeDownloadFolder();
  return {};
}

void Plugin::removeDownloadFolder() {
  if (downloadFolder_.empty()) return;
  std::error_code error;
  // With an error code the removal does not throw; a failure is logged and the name is dropped all
  // the same.
  std::filesystem::remove_all(downloadFolder_, error);
  if (error) log_.Warnf("remove download folder %s failed, err:%s", downloadFolder_, error.message());
  downloadFolder_.clear();
}

}  // namespace voq::plugin::devicedb
