#pragma once
// The worker: hosts the plugins and the service, owns the connection table, serves the IPC
// service and the local HTTP API, relays desired and reported documents, and starts and stops
// everything in a fixed order.
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/queue/queue.h"
#include "internal/task/context.h"
#include "internal/task/task_group.h"
#include "internal/task/wait_group.h"
#include "internal/util/log.h"
#include "internal/web/web.h"
#include "pkg/ipc/connection.h"
#include "pkg/ipc/msg.h"
#include "pkg/ipc/server.h"
#include "pkg/remote/command.h"
#include "pkg/remote/memory.h"
#include "types/types.h"

namespace voq::pkg::remote {

using internal::task::ContextPtr;

struct desiredJob {
  std::string connectionID;
  ipc::DesiredRequest desired;
};

struct reportedJob {
  std::string connectionID;
  ipc::ReportedReply reported;
};

class SvcMonitor;

// Where the worker keeps its sockets and ready file; production uses the settings' values.
struct WorkerOptions {
  std::string unix_sock;          // the local HTTP API's socket
  std::string remote_ctrl_sock;   // the IPC service's socket
  std::string tcp_addr;           // optional TCP listener of the HTTP API
  std::string remote_api_prefix;  // "/api/v1/remotectl"
  mode_t unix_sock_mode = 0660;
  int socket_wait_tries = 100;
  std::chrono::milliseconds socket_wait_interval{50};
  std::chrono::milliseconds stop_bound{10000};
  // A group's message that its connection's leaving registration refused looks for the next one
  // this often, at least this many times, and longer while a service expects the connection back.
  int renew_looks = 60;
  std::chrono::milliseconds renew_interval{1000};
  // The message route answers once its message is published or in the store's file; a message
  // whose fate is not known within this bound is answered "try again later" (it may still arrive:
  // a sender that tries again may make a second copy, never a loss).
  std::chrono::milliseconds message_answer_bound{30000};
  // At most this many route requests wait for their message's fate at once; one more is answered
  // 503 at once, so that waiting senders never hold every connection place of the HTTP API (256).
  std::size_t message_route_waiters = 128;
};

WorkerOptions DefaultWorkerOptions();

class Worker final : public types::RemoteWorker, public ipc::ExportEngineReactorServer {
 public:
  // Makes the worker; nothing starts.
  static std::unique_ptr<Worker> Manager(WorkerOptions options = DefaultWorkerOptions());
  ~Worker() override;

  void SetExternalRoute(std::shared_ptr<internal::web::Router> router);
  void AddPlugin(const std::string& name, const types::CreatePluginFunc& create);
  void AddService(const std::string& name, const std::string& origin, const types::CreateServiceFunc& create);

  void Start(const std::string& ready_file);
  void Stop();

  // RemoteWorker.
  Result<> DelPluginsOfConnection(const std::string& connection_id) override;
  ipc::ClientPool& GetClientPool() override { return clients_; }
  std::string GetOrigin(const std::string& text) override;
  std::shared_ptr<types::Plugin> GetPlugin(const std::string& name) override;
  std::shared_ptr<types::Service> GetService(const std::string& name) override;
  Result<> ReloadPluginsOfConnection(const std::string& connection_id) override;
  void RemoteMonitor(const ContextPtr& context, types::MonitorChannel& channel) override;
  Result<> Reported(const std::string& connection_id, const ipc::ReportedReply& reply) override;

  // ExportEngine. The unary calls and the Message stream run on the server's threads; the Desired
  // and Monitor streams are reactors that hold no thread while they wait (see streams.cpp).
  grpc::Status UpdateState(grpc::ServerContext* call, const ipc::StateRequest* request,
                           ipc::StateReply* reply) override;
  grpc::Status DirectCmd(grpc::ServerContext* call, const ipc::CmdReqest* request, ipc::CmdReply* reply) override;
  grpc::ServerBidiReactor<ipc::DesiredRequest, ipc::ReportedReply>* Desired(grpc::CallbackServerContext* call) override;
  grpc::Status Message(grpc::ServerContext* call,
                       grpc::ServerReaderWriter<ipc::MessageData, ipc::MessageData>* stream) override;
  grpc::ServerBidiReactor<ipc::MonitorResponse, ipc::MonitorRequest>* Monitor(
      grpc::CallbackServerContext* call) override;

  // The command table, built anew for every call from the units held now.
  std::vector<CommandEntry> getCmds();
  CommandResult removeConnection(const std::string& connection_id, const std::string& name, const std::string& payload);

  [[nodiscard]] const ContextPtr& Context() const { return ctx_; }
  [[nodiscard]] internal::web::Router& Router() { return *router_; }
  [[nodiscard]] const internal::util::Entry& Log() const { return log_; }
  [[nodiscard]] std::size_t DesiredQueueCount() const { return desiredQueue_.Count(); }
  void ForEachPlugin(const std::function<void(const std::shared_ptr<types::Plugin>&)>& visit) const {
    for (const auto& [name, plugin] : plugins_) visit(plugin);
  }
  [[nodiscard]] SvcMonitor* Monitors() const { return monitor_.get(); }

  // Hooks for what the process adds beside the worker (the audit client, the service's command
  // routes): set before Start.
  std::function<void(const std::string& name, const std::string& payload, const std::string& reply,
                     const std::optional<Error>& error)>
      PostCommandReceive;
  // The service's command functions ("checkUpdate", "triggerUpdate").
  CommandFunc CheckOSUpdate;
  CommandFunc ExecOSUpdate;

 private:
  explicit Worker(WorkerOptions options);

  void desiredHandler();
  void reportedHandler();
  Result<> serverRun();
  void initAPIs(internal::web::Router& router);
  void writeReadyFile(const std::string& path);
  CommandResult serviceCommnad(const CommandContext& ctx, const std::string& connection_id, const std::string& name,
                               const std::string& payload);

  grpc::Status connectionMessageHandler(const std::string& origin, const std::string& id,
                                        const std::shared_ptr<ipc::MessageStreamSlot>& stream,
                                        const ContextPtr& stream_ctx);
  grpc::Status pluginMessageHandler(const std::string& origin, const std::string& id,
                                    const std::shared_ptr<ipc::MessageStreamSlot>& stream,
                                    const ContextPtr& stream_ctx);
  // A service that is enabled names the connection id: the connection comes back, however long its
  // connect takes, until the service is disabled or the worker stops.
  [[nodiscard]] bool connectionExpected(const std::string& id) const;
  // The stream reactors (streams.cpp).
  class DesiredReactor;
  class MonitorReactor;
  template <class R, class W>
  class StreamReactor;

  // Notes activity for the memory trimmer (a connection came or went, a message passed).
  void touch() noexcept {
    if (trimmer_) trimmer_->Touch();
  }
  // A Desired stream's document enters the desired queue at once when there is room and no other
  // stream's document waits; otherwise it waits its turn, unless its stream is leaving. The desired task
  // admits the waiting documents, first come first served, as it makes room.
  enum class DesiredOffer { kQueued, kWaiting, kLeaving };
  DesiredOffer offerDesired(DesiredReactor* reactor);
  // Takes a waiting stream out of the line; false when it is no longer waiting (it was admitted).
  bool withdrawDesired(DesiredReactor* reactor);
  void admitDesired();

  // Route handlers.
  void info(internal::web::Call& call);
  void servicesInfo(internal::web::Call& call);
  void sendMessage(internal::web::Call& call);
  void updateState(internal::web::Call& call);

  const WorkerOptions options_;
  internal::queue::Queue<desiredJob> desiredQueue_{50};
  internal::queue::Queue<reportedJob> reportedQueue_{500};
  std::mutex desiredIntake_;
  std::deque<DesiredReactor*> desiredWaiters_;
  std::unique_ptr<ipc::Server> ipcServer_;
  std::unique_ptr<internal::web::Server> apiServer_;
  std::unique_ptr<internal::web::Server> tcpAPIServer_;
  std::shared_ptr<internal::web::Router> router_;
  bool externalRoute_ = false;
  ipc::ClientPool clients_;
  ContextPtr ctx_;
  // Ends once the HTTP server has been shut down: serverRun returns then.
  ContextPtr apiClosed_;
  internal::task::TaskGroup tasks_;
  internal::util::Entry log_;
  internal::util::Entry slog_;
  std::map<std::string, std::string> origins_;
  std::map<std::string, std::shared_ptr<types::Plugin>> plugins_;
  std::map<std::string, std::shared_ptr<types::Service>> services_;
  std::unique_ptr<SvcMonitor> monitor_;
  // The info streams that run now: they end with ctx_, and the stop waits for them.
  internal::task::WaitGroup infoStreams_;
  // Made by Start and kept until Stop has ended every task: the handlers note their activity in it.
  std::unique_ptr<MemoryTrimmer> trimmer_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  // Route requests that wait for their message's fate now.
  std::atomic<std::size_t> routeWaiting_{0};
};

}  // namespace voq::pkg::remote
