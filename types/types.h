#pragma once
// The contracts between the worker and the units it hosts: plugins, the service, and what the
// worker offers them.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/errors/error.h"
#include "internal/queue/queue.h"
#include "internal/task/context.h"
#include "internal/web/web.h"
#include "pkg/ipc/msg.pb.h"

namespace voq::pkg::ipc {
class ClientPool;
}

namespace voq::types {

using internal::task::ContextPtr;

// A service's description as GET "/services" lists it.
struct ServiceInfo {
  std::string Name;
  std::string DisplayName;
  std::vector<std::string> ConnectionID;
  std::string Path;
  bool Enable = false;
  std::string Status;
};
// The JSON form, keys in field order.
nlohmann::ordered_json ToJSON(const ServiceInfo& info);

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual Result<> DeleteConnection(const std::string& connection_id) = 0;
  virtual std::vector<::ipc::MonitorResponse> GetMonitor() = 0;
  virtual std::string GetName() = 0;
  virtual Result<> InitAPIs(internal::web::Router& router) = 0;
  virtual Result<> RestartConnection(const std::string& connection_id) = 0;
  virtual Result<> Start() = 0;
  virtual Result<> Stop(const ContextPtr& context) = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual std::optional<ServiceInfo> GetInfo() = 0;
  virtual std::string GetName() = 0;
  virtual Result<> InitAPIs(internal::web::Router& router) = 0;
  virtual Result<> Start() = 0;
  virtual Result<> Stop(const ContextPtr& context) = 0;
};

using MonitorChannel = internal::queue::Queue<std::vector<::ipc::MonitorResponse>>;

class RemoteWorker {
 public:
  virtual ~RemoteWorker() = default;
  virtual Result<> DelPluginsOfConnection(const std::string& connection_id) = 0;
  virtual pkg::ipc::ClientPool& GetClientPool() = 0;
  virtual std::string GetOrigin(const std::string& text) = 0;
  virtual std::shared_ptr<Plugin> GetPlugin(const std::string& name) = 0;
  virtual std::shared_ptr<Service> GetService(const std::string& name) = 0;
  virtual Result<> ReloadPluginsOfConnection(const std::string& connection_id) = 0;
  // Runs until the context ends, putting every monitor collection on the channel.
  virtual void RemoteMonitor(const ContextPtr& context, MonitorChannel& channel) = 0;
  virtual Result<> Reported(const std::string& connection_id, const ::ipc::ReportedReply& reply) = 0;
};

using CreatePluginFunc = std::function<std::shared_ptr<Plugin>(const ContextPtr&, RemoteWorker&)>;
using CreateServiceFunc = std::function<std::shared_ptr<Service>(const ContextPtr&, RemoteWorker&)>;

}  // namespace voq::types
