#pragma once
// The device-management service "voq": the worker's only hosted service. It keeps the device's
// one cloud connection "voq-1" alive (the connect chain until its first success, then reconnects
// of that connection), turns the connection's status reports into the connection state with its
// times, audit events and status records, provisions the twin, message and store plugins on the
// first "connected" of a run, deletes or retires the device when the registration service says so,
// and keeps the cloud connection and the user's own VPN from running together.
//
// Locks. The service lock serialises StartVOQ, StopVOQ and each attempt of the reconnect task
// (which holds it through the connect chain or a reconnect). The status lock guards the connection
// state (ConnStatus), lastStat, setup, firstConnect, the run's context, the device's identity as
// the run knows it and the current connection; the connection reports its status from its own
// task, while the reconnect task may hold the service lock, so reports take only the status lock.
// The rest of the record changes under both locks and may be read under either: the HTTP API
// reads it whole under the status lock, so that a connect chain that holds the service lock does
// not hold up a reader. The status lock is never held while the service lock is taken, nor while a
// connection is started, stopped or ended. evLock (taken inside the status lock) serialises the
// status records and the installation and removal of the status channels.
//
// Tasks. One reconnect task per run (counted by wg); the delete, retire and busy-clear tasks; all
// are the service's own and end with it. The first-connect provisioning runs in the task that
// reports "connected" and reaches the plugins through the worker's own HTTP API under the run's
// context, so that StopVOQ (which ends that context first) never waits long for it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "internal/queue/queue.h"
#include "internal/task/context.h"
#include "internal/task/task_group.h"
#include "internal/task/wait_group.h"
#include "internal/util/log.h"
#include "internal/web/web.h"
#include "pkg/voq/conf.h"
#include "pkg/voq/connect.h"
#include "pkg/voq/system/configuration_transfer.h"
#include "pkg/voq/system/update_relay.h"
#include "pkg/voq/vpn_control.h"
#include "types/types.h"

namespace voq::pkg::voq {

inline constexpr const char* kServiceName = "voq";
inline constexpr const char* kServiceDisplayName = "VOQ App";
// The audit events of the connection.
inline constexpr const char* kAuditSource = "Zelkor VOQ Client";
inline constexpr const char* kAuditServerName = "Zelkor VOQ Service";

// Connection states.
inline constexpr const char* kStatusConnecting = "connecting";
inline constexpr const char* kStatusConnected = "connected";
inline constexpr const char* kStatusDisconnect = "disconnect";
inline constexpr const char* kStatusConnectFailure = "connectFailure";
// The status code that a connection reports while it connects.
inline constexpr int kCodeConnecting = 20;

class Voq final : public types::Service, public Setting {
 public:
  // The queue of the status stream: each status record as JSON text.
  using StatusChannel = internal::queue::Queue<std::string>;

  // ovpn: the VPN facade; none means the VPN counts as disabled.
  Voq(const internal::task::ContextPtr& ctx, types::RemoteWorker& worker, std::shared_ptr<VPNControl> ovpn);
  // Ends the run and waits for every task of the service.
  ~Voq() override;
  Voq(const Voq&) = delete;
  Voq& operator=(const Voq&) = delete;

  // Service.
  std::optional<types::ServiceInfo> GetInfo() override;
  std::string GetName() override { return kServiceName; }
  Result<> InitAPIs(internal::web::Router& router) override;
  // The arbitration between the cloud connection and the VPN. Never fails: a VPN that cannot be
  // switched on is logged and left off, and the service starts without it.
  Result<> Start() override;
  // Stops the VPN and the connection when enabled and waits for every task of the service. The
  // context bounds only the wait for the VPN's event streams to end.
  Result<> Stop(const internal::task::ContextPtr& context) override;

  // A connection run: begins with the jobs "enable shadow env" and "start connection".
  Result<> StartVOQ();
  // Ends the run: its context first, then (under the service lock) the connection is stopped and
  // dropped and the state becomes "disconnect". The context is not used.
  Result<> StopVOQ(const internal::task::ContextPtr& context);

  // Stops the service and removes the device's enrolment (purge: also its files and secrets).
  void deleteThing(bool purge);
  // Stops the service and asks the platform to decommission the device; the flag is not used.
  void retireDevice(bool flag);
  // The job "start connection": starts the run's reconnect task.
  Result<> connectionHandler();
  // The status callback given to every connection.
  void connectionStatusCallback(int code);
  // Records a status change; on the run's first "connected" provisions the plugins first.
  void updateConnectionStatus(const std::string& status, const std::optional<Error>& error);
  // Offers a status record to every status channel (each waits up to EventWait for room).
  void event(const connectionStatus& status);
  // true sets the busy flag; false clears it after a pause.
  void setBusy(bool flag);
  // Clears the busy flag at once: for a request that was refused and changed nothing.
  void releaseBusy();
  [[nodiscard]] bool busy() const { return busy_.load(); }

  // First-connect provisioning and the twin setting.
  Result<> refreshTwinSetting();
  Result<> messageEnable(bool flag);
  void storeEnable();
  void otaStateUpdate();

  // Installs (or, with none, removes) the status channel of an observer in the process; each open
  // status stream adds a channel of its own beside it.
  void setStatusChannel(std::shared_ptr<StatusChannel> channel);
  void addStatusChannel(std::shared_ptr<StatusChannel> channel);
  void removeStatusChannel(const std::shared_ptr<StatusChannel>& channel);
  // A copy of the whole record.
  [[nodiscard]] Setting record() const;
  // How many status streams are open.
  [[nodiscard]] std::size_t openStatusStreams();
  // How many passes the reconnect tasks have begun (tests wait for passes to have come).
  [[nodiscard]] std::uint64_t reconnectPasses() const { return passes_.load(); }

  // The HTTP API: the route table in routes.cpp, the handlers in api_handlers.cpp,
  // status_stream.cpp and relays.cpp.
  void getConfiguration(internal::web::Call& call);
  void triggerAction(internal::web::Call& call);
  void postConfiguration(internal::web::Call& call);
  void patchConfiguration(internal::web::Call& call);
  void getDeviceID(internal::web::Call& call);
  void getMonitor(internal::web::Call& call);
  void putRegistration(internal::web::Call& call);
  void putEnrollment(internal::web::Call& call);
  void getEdition(internal::web::Call& call);
  void getGeneral(internal::web::Call& call);
  void controlThing(internal::web::Call& call);
  void login(internal::web::Call& call);
  void messagesPolicy(internal::web::Call& call);
  void getDashboard(internal::web::Call& call);
  void putDashboard(internal::web::Call& call);
  void appsInfo(internal::web::Call& call);
  void storeHandler(internal::web::Call& call);
  void crtlOvpnSetting(internal::web::Call& call);
  // The status stream over an upgraded connection; no error when the request or the client ended.
  Result<> stateStream(internal::web::Call& call);
  // A copy of the connection state.
  [[nodiscard]] connectionStatus currentStatus() const;
  // The service lock, for the HTTP handlers that change the record.
  [[nodiscard]] std::mutex& serviceLock() { return lock_; }
  [[nodiscard]] internal::web::Router* route() const { return route_; }
  [[nodiscard]] VPNControl* ovpn() const { return ovpn_.get(); }

 private:
  // What the provisioning needs of the run, read under the status lock.
  struct RunView {
    internal::task::ContextPtr ctx;
    std::string projectID;
    std::string serialNumber;
    std::string deviceID;
  };

  void stopService();
  // Runs work in a task of the service's own; what it throws ends only that task.
  void spawnSideTask(const char* name, std::function<void()> work);
  void reconnectTask(const internal::task::ContextPtr& run, std::int64_t delaySec);
  // A start or reconnect of the connection is about to begin: its report is awaited.
  void expectReport();
  // Ends the connection left by a chain pass that failed after it was made.
  void dropConnection(bool stopped_log);
  void rememberIdentity();
  // Saves a copy of the record (the connection state read under the status lock).
  void save();
  [[nodiscard]] RunView runView() const;
  // Waits the delay or until the service ends.
  void pause(std::chrono::milliseconds delay) const;
  // The busy flag's test and set in one step: false when it was set already.
  [[nodiscard]] bool tryBusy();
  // Changes the record under the status lock, so that readers of the whole record (the HTTP API)
  // see each change whole. Callers that change more than the connection state hold the service
  // lock.
  template <class Edit>
  void editRecord(Edit&& edit) {
    std::lock_guard status(statusLock_);
    edit(static_cast<Setting&>(*this));
  }
  // Runs a cloud job of login or enrolment on a copy of the record, so that readers of the record
  // never meet it half written, and copies back what the job changed (the certificates, the
  // project, with_connection also the connection's settings), also when it failed or threw. The
  // caller holds the service lock. Gives the job's error.
  std::optional<Error> onWorkingCopy(bool with_connection, const std::function<Result<>(Setting&)>& job);
  // The VPN runs the cloud's remote-control profile: the connection's settings stay as they are.
  [[nodiscard]] bool remoteControlRunning();
  // Reads the certificate's details again and saves the record; the caller holds the service
  // lock. Gives connection.enable.
  bool recheckAndSave();
  // The end of a change of the record: the VPN's readiness, the connection started again, the
  // audit event and the record as the reply.
  void restartAndReply(internal::web::Call& call, bool enabled);
  // The relays' re-dispatch onto the plugin route at path.
  void relay(internal::web::Call& call, const std::string& path);

  types::RemoteWorker& worker_;
  const internal::util::Entry log_;
  // The software-update relay and the configuration export and import: their routes are the
  // service's, their tasks and transfers end when the worker stops the service.
  system::UpdateRelay update_{log_};
  system::ConfigurationTransfer transfer_{log_};
  const std::string path_;
  const std::shared_ptr<VPNControl> ovpn_;
  // Ends when the worker stops the service (or its own context ends): the service's own tasks
  // stop waiting then.
  const internal::task::ContextPtr life_;
  // Ends first when the worker stops the service: the HTTP handlers' cloud and platform requests,
  // which may hold the service lock that the stop needs, and the status streams.
  const internal::task::ContextPtr api_ = internal::task::Context::WithCancel(life_);

  std::mutex lock_;
  mutable std::mutex statusLock_;
  // Holds the record's place of the connection and the device's connection parameters.
  std::unique_ptr<ConnectChain> chain_;
  std::string lastStat_;
  bool firstConnect_ = false;
  bool setup_ = false;
  // Counts the status reports. A "connected" that waited for the provisioning is recorded only
  // when no other report came meanwhile, and while it waits (the link up, nothing newer) the
  // reconnect task leaves the link alone.
  std::uint64_t statusSeq_ = 0;
  std::optional<std::uint64_t> provisioningSeq_;
  // A start or reconnect began (and did not fail) and the connection has not yet reported anything
  // but "connecting": it reports from a task of its own, and a pass that came first would take up
  // a link that is on its way. Set before the start, so that a report that comes while it runs
  // clears it; the state itself says nothing then, as the chain sets "disconnect" directly.
  bool awaitingReport_ = false;
  internal::task::ContextPtr ctx_;
  std::string deviceID_;
  std::string serialNumber_;

  std::atomic<bool> busy_{false};
  std::atomic<std::uint64_t> passes_{0};
  internal::web::Router* route_ = nullptr;

  std::mutex evLock_;
  std::shared_ptr<StatusChannel> evCh_;
  // The channels of the open status streams, each its own.
  std::vector<std::shared_ptr<StatusChannel>> streams_;

  internal::task::WaitGroup wg_;
  internal::task::TaskGroup runTasks_;
  internal::task::TaskGroup sideTasks_;
};

// The service without a VPN facade: the VPN counts as disabled. The daemon gives it the facade
// (NewWithFacade).
std::shared_ptr<types::Service> New(const internal::task::ContextPtr& ctx, types::RemoteWorker& worker);
// The same with a VPN facade.
std::shared_ptr<types::Service> NewWithVPN(const internal::task::ContextPtr& ctx, types::RemoteWorker& worker,
                                           std::shared_ptr<VPNControl> ovpn);

}  // namespace voq::pkg::voq
