#include "pkg/remote/worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "internal/base/file.h"
#include "internal/server/server.h"
#include "internal/util/settings.h"
#include "pkg/remote/monitor.h"

namespace voq::pkg::remote {

namespace fs = std::filesystem;
using internal::task::Context;

namespace {
// The plugin that stops after the others and the service: the one that keeps what a stopping
// connection hands back.
constexpr const char* kStoreLast = "store";
}  // namespace

WorkerOptions DefaultWorkerOptions() {
  const auto& setting = internal::util::GetCloudSetting();
  WorkerOptions options;
  options.unix_sock = setting.UnixSock;
  options.remote_ctrl_sock = setting.RemoteCtrlUnixSock;
  options.tcp_addr = setting.TCPAddr;
  options.remote_api_prefix = setting.RemoteAPIPrefix;
  return options;
}

Worker::Worker(WorkerOptions options)
    : options_(std::move(options)),
      router_(std::make_shared<internal::web::Router>()),
      ctx_(Context::WithCancel(Context::Background())),
      apiClosed_(Context::WithCancel(Context::Background())),
      log_(internal::util::LogNew().WithField("origin", "remoted")),
      slog_(internal::util::LogNew()) {}

std::unique_ptr<Worker> Worker::Manager(WorkerOptions options) {
  return std::unique_ptr<Worker>(new Worker(std::move(options)));
}

Worker::~Worker() {
  if (started_ && !stopped_) Stop();
}

void Worker::SetExternalRoute(std::shared_ptr<internal::web::Router> router) {
  router_ = std::move(router);
  externalRoute_ = true;
}

void Worker::AddPlugin(const std::string& name, const types::CreatePluginFunc& create) {
  auto plugin = create ? create(ctx_, *this) : nullptr;
  if (!plugin) {
    log_.Errorf("plugin %s create failed", name);
    return;
  }
  plugins_[name] = std::move(plugin);
  log_.Infof("plugin %s created", name);
}

void Worker::AddService(const std::string& name, const std::string& origin, const types::CreateServiceFunc& create) {
  auto service = create ? create(ctx_, *this) : nullptr;
  if (!service) {
    log_.Errorf("service %s create failed", name);
    return;
  }
  services_[name] = std::move(service);
  origins_[name] = origin;
  log_.Infof("service %s created", name);
}

std::string Worker::GetOrigin(const std::string& text) {
  for (const auto& [name, origin] : origins_) {
    if (text.find(name) != std::string::npos) return origin;
  }
  return "";
}

std::shared_ptr<types::Plugin> Worker::GetPlugin(const std::string& name) {
  auto it = plugins_.find(name);
  return it == plugins_.end() ? nullptr : it->second;
}

std::shared_ptr<types::Service> Worker::GetService(const std::string& name) {
  auto it = services_.find(name);
  return it == services_.end() ? nullptr : it->second;
}

Result<> Worker::ReloadPluginsOfConnection(const std::string& connection_id) {
  const std::string name = "message uploader";
  if (auto plugin = GetPlugin(name)) {
    log_.Infof("restart plugin[%s].%s", name, connection_id);
    (void)plugin->RestartConnection(connection_id);
  } else {
    log_.Infof("skip restart plugin[%s].%s, because it is not ready", name, connection_id);
  }
  return {};
}

Result<> Worker::DelPluginsOfConnection(const std::string& connection_id) {
  const std::string name = "message uploader";
  if (auto plugin = GetPlugin(name)) {
    log_.Infof("delete plugin[%s].%s", name, connection_id);
    (void)plugin->DeleteConnection(connection_id);
  } else {
    log_.Infof("skip delete plugin[%s].%s, because it is not ready", name, connection_id);
  }
  return {};
}

void Worker::Start(const std::string& ready_file) {
  started_ = true;
  // Freed memory goes back to the system once connections have come and gone or traffic stops.
  trimmer_ = std::make_unique<MemoryTrimmer>();

  // 1. The desired and reported tasks.
  tasks_.spawn([this] { desiredHandler(); });
  tasks_.spawn([this] { reportedHandler(); });

  // 2. The IPC server: the daemon cannot work without it.
  ipcServer_ = ipc::NewServer(options_.remote_ctrl_sock, this);
  tasks_.spawn([this] {
    log_.Info("worker sock binding");
    auto served = ipcServer_->Connect();
    if (!served) log_.Fatalf("worker sock bind failed, err:%v", served.error());
    log_.Debug("worker sock exited");
  });

  // 3. The HTTP API; its socket is waited for so that units can call it once they start.
  if (!externalRoute_) {
    router_->use(internal::server::Recovery());
    apiServer_ = std::make_unique<internal::web::Server>(router_);
    tasks_.spawn([this] {
      auto result = serverRun();
      log_.Infof("%v", result ? Error("http: Server closed") : result.error());
      log_.Debug("api server exited");
    });
    for (int look = 0; look < options_.socket_wait_tries; ++look) {
      std::error_code ec;
      if (fs::exists(options_.unix_sock, ec) || ec) break;
      std::this_thread::sleep_for(options_.socket_wait_interval);
    }
  }

  // 4. Monitoring.
  monitor_ = std::make_unique<SvcMonitor>(*this);

  // 5. Plugins, each with its routes once it started.
  for (const auto& [name, plugin] : plugins_) {
    auto started = plugin->Start();
    if (!started) {
      log_.Errorf("plugin %s start failed, err:%v", name, started.error());
      continue;
    }
    (void)plugin->InitAPIs(*router_);
    log_.Infof("plugin %s started", name);
  }

  // 6. The worker's own routes.
  initAPIs(*router_);

  // 7. The service.
  for (const auto& [name, service] : services_) {
    auto started = service->Start();
    if (!started) {
      log_.Errorf("service %s start failed, err:%v", name, started.error());
      continue;
    }
    (void)service->InitAPIs(*router_);
    log_.Infof("service %s started", name);
  }

  // 8. The ready marker.
  writeReadyFile(ready_file);
  log_.Info("all started");
}

void Worker::writeReadyFile(const std::string& path) {
  // The marker usually lives in /tmp: never follow a link planted there, never write through it.
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::fchmod(fd, 0644);
    ::close(fd);
  }
}

void Worker::Stop() {
  if (stopped_.exchange(true)) return;
  auto stop_ctx = Context::WithTimeout(Context::Background(), options_.stop_bound);

  // Every plugin and the service stop at once, but for the store: a stopping connection hands
  // what it still holds back to the store, which keeps reading until the connections are gone.
  const auto stop_plugin = [this, &stop_ctx](internal::task::TaskGroup& tasks, const std::string& name,
                                             const std::shared_ptr<types::Plugin>& plugin) {
    log_.Infof("plugin %s stopping", name);
    tasks.spawn([this, stop_ctx, name, plugin] {
      if (!plugin->Stop(stop_ctx)) log_.Errorf("plugin %s stop failed", name);
      log_.Infof("plugin %s stopped", name);
    });
  };
  internal::task::TaskGroup stop_tasks;
  for (const auto& [name, plugin] : plugins_) {
    if (name != kStoreLast) stop_plugin(stop_tasks, name, plugin);
  }
  for (const auto& [name, service] : services_) {
    log_.Infof("service %s stopping", name);
    stop_tasks.spawn([this, stop_ctx, name = name, service = service] {
      if (!service->Stop(stop_ctx)) log_.Errorf("service %s stop failed", name);
      log_.Infof("service %s stopped", name);
    });
  }

  ctx_->cancel();
  stop_tasks.join();
  if (const auto store = plugins_.find(kStoreLast); store != plugins_.end()) {
    stop_plugin(stop_tasks, store->first, store->second);
    stop_tasks.join();
  }
  // The info streams end with ctx_; their watchers leave while the connections' streams are still
  // served, and the HTTP server's stop below finds none of them.
  (void)infoStreams_.wait(stop_ctx);

  if (ipcServer_) (void)ipcServer_->Disconnect();
  log_.Info("ipc service stopped");

  if (!externalRoute_ && apiServer_) {
    (void)apiServer_->shutdown(stop_ctx);
    log_.Info("api service stopped");
  }
  apiClosed_->cancel();

  tasks_.join();
  trimmer_.reset();
  // The optional TCP listener has no other owner: it ends here, with the worker.
  if (tcpAPIServer_) (void)tcpAPIServer_->shutdown(Context::WithTimeout(nullptr, std::chrono::seconds(1)));
  log_.Info("all stopped");
}

Result<> Worker::serverRun() {
  if (!options_.tcp_addr.empty()) {
    tcpAPIServer_ = std::make_unique<internal::web::Server>(router_);
    log_.Infof("Listening and serving HTTP on tcp: %s", options_.tcp_addr);
    auto colon = options_.tcp_addr.rfind(':');
    std::string host = colon == std::string::npos ? "" : options_.tcp_addr.substr(0, colon);
    int port = colon == std::string::npos ? 0 : std::atoi(options_.tcp_addr.c_str() + colon + 1);
    if (tcpAPIServer_->listen_tcp(host, port)) tcpAPIServer_->start();
  }

  const std::string path = fs::path(options_.unix_sock).lexically_normal().string();
  fs::path folder = fs::path(path).parent_path();
  // Open to the group, sticky: no one but root may move the socket aside and listen in its place.
  if (!folder.empty()) {
    (void)internal::base::MakeOwnFolder(folder.string(), internal::base::kGroupFolderMode,
                                        internal::base::kGroupFolderMode);
  }
  // The socket replaces a stale one of an earlier run in one step: removing it first would leave a
  // moment in which a member of the group could take the name and receive root's calls.
  auto listening = apiServer_->listen_unix(path, options_.unix_sock_mode, internal::web::ExistingEntry::kReplace);
  if (!listening) return listening;
  log_.Infof("Listening and serving HTTP on unix:/ %s", path);
  apiServer_->start();
  // Serving runs on the server's own threads until Stop shuts it down.
  apiClosed_->wait();
  return Fail("http: Server closed");
}

}  // namespace voq::pkg::remote
