#include "pkg/voq/service.h"

#include <utility>

#include "internal/util/jobs.h"
#include "internal/util/settings.h"
#include "pkg/voq/conf/conf.h"
#include "pkg/voq/logger.h"
#include "pkg/voq/service_defaults.h"

namespace voq::pkg::voq {

using internal::task::Context;
using internal::task::ContextPtr;

Voq::Voq(const ContextPtr& ctx, types::RemoteWorker& worker, std::shared_ptr<VPNControl> ovpn)
    : worker_(worker),
      log_(Logger()),
      path_(internal::util::GetCloudSetting().APIPrefix + "/" + kServiceName),
      ovpn_(std::move(ovpn)),
      life_(Context::WithCancel(ctx ? ctx : Context::Background())) {
  conf::Init();
  static_cast<Setting&>(*this) = loadConf();
  chain_ = std::make_unique<ConnectChain>(*this, [this](int code) { connectionStatusCallback(code); });
  chain_->guardStatusWith(statusLock_);
}

Voq::~Voq() {
  life_->cancel();
  {
    std::lock_guard status(statusLock_);
    if (ctx_) ctx_->cancel();
  }
  wg_.wait();
  runTasks_.join();
  sideTasks_.join();
  // A connection that outlives the service would report into a service that is gone.
  CloudConnection cloud;
  {
    std::lock_guard status(statusLock_);
    cloud = std::move(chain_->cloud());
  }
  if (cloud) (void)cloud->Stop();
}

std::optional<types::ServiceInfo> Voq::GetInfo() {
  types::ServiceInfo info;
  info.Name = kServiceName;
  info.DisplayName = kServiceDisplayName;
  info.ConnectionID = {kConnectionID};
  info.Path = path_;
  {
    std::lock_guard status(statusLock_);
    info.Enable = Conn.Enable;
  }
  return info;
}

Result<> Voq::Start() {
  const VPNSetting vpn = ovpn_ ? ovpn_->GetSetting() : VPNSetting{};
  bool enabled = false;
  {
    std::lock_guard status(statusLock_);
    enabled = Conn.Enable;
  }
  if (!enabled && !vpn.Enable) {
    {
      std::lock_guard service(lock_);
      editRecord([](Setting& record) { record.Ready = true; });
    }
    if (ovpn_) ovpn_->SetReady(true);
    log_.Infof("skip start, %v", enabled);
    return {};
  }
  if (enabled && vpn.Enable && vpn.Profile != kVoqVPNProfile) {
    log_.Error("invalid config, VOQ and OpenVPN are both enable");
    {
      std::lock_guard service(lock_);
      {
        std::lock_guard status(statusLock_);
        Conn.Enable = false;
      }
      save();
    }
    ovpn_->SwitchOff();
  }
  bool vpnRuns = vpn.Enable;
  if (vpn.Enable) {
    if (auto enabledVPN = ovpn_->Enable(); !enabledVPN) {
      // A VPN that cannot start (its profile gone, say) must not keep the service from starting:
      // without the service's routes nothing but an edit on the device could put it right. The
      // client stays off, its status says so, and the rest starts as it would without it.
      log_.Errorf("enable OpenVPN failed, error: %v", enabledVPN.error());
      ovpn_->LeaveOff();
      vpnRuns = false;
    } else if (vpn.Profile != kVoqVPNProfile) {
      std::lock_guard service(lock_);
      editRecord([](Setting& record) { record.Ready = false; });
    }
  }
  {
    std::lock_guard status(statusLock_);
    enabled = Conn.Enable;
  }
  if (enabled) {
    if (ovpn_) ovpn_->SetReady(false);
    (void)StartVOQ();
  } else if (!vpnRuns) {
    // Nothing runs: the user may manage either.
    {
      std::lock_guard service(lock_);
      editRecord([](Setting& record) { record.Ready = true; });
    }
    ovpn_->SetReady(true);
  }
  return {};
}

void Voq::stopService() {
  const VPNSetting vpn = ovpn_ ? ovpn_->GetSetting() : VPNSetting{};
  bool enabled = false;
  {
    std::lock_guard status(statusLock_);
    enabled = Conn.Enable;
  }
  if (!enabled && !vpn.Enable) {
    log_.Info("skip stop because service disable");
    return;
  }
  log_.Info("stopping");
  if (vpn.Enable) ovpn_->SwitchOff();
  if (enabled) (void)StopVOQ(nullptr);
  wg_.wait();
  log_.Info("stopped");
}

Result<> Voq::Stop(const ContextPtr& context) {
  api_->cancel();
  // The VPN's event streams end as the status streams do, so that the HTTP server's stop does not
  // wait for their clients.
  if (ovpn_) ovpn_->EndStreams(context);
  // The relays serve also while the connection is disabled: they end whatever the service's state.
  update_.stop();
  transfer_.stop();
  stopService();
  // The service's own tasks end with it; a delete in progress still completes.
  life_->cancel();
  sideTasks_.join();
  runTasks_.join();
  // The client ends with the service, whatever a delete left behind.
  if (ovpn_) ovpn_->Close();
  return {};
}

Result<> Voq::StartVOQ() {
  {
    std::lock_guard status(statusLock_);
    if (!Conn.Enable) {
      log_.Infof("skip start, %v", false);
      return {};
    }
  }
  std::lock_guard service(lock_);
  const ContextPtr run = Context::WithCancel(life_);
  {
    std::lock_guard status(statusLock_);
    // A run that was not stopped would keep its task for ever: the new run replaces it.
    if (ctx_) ctx_->cancel();
    ctx_ = run;
    firstConnect_ = true;
    setup_ = false;
    provisioningSeq_.reset();
    awaitingReport_ = false;
    lastStat_.clear();
  }
  rememberIdentity();
  internal::util::Jobs jobs;
  jobs.Tasks = {
      {"enable shadow env", [this] { return refreshTwinSetting(); }, {}},
      {"start connection", [this] { return connectionHandler(); }, {}},
  };
  jobs.Run(log_, false);
  return {};
}

Result<> Voq::StopVOQ(const ContextPtr&) {
  // The chain's registration, the provisioning requests and the pause between passes end at once,
  // so that the service lock is free soon.
  {
    std::lock_guard status(statusLock_);
    if (ctx_) ctx_->cancel();
  }
  std::lock_guard service(lock_);
  dropConnection(true);
  updateConnectionStatus(kStatusDisconnect, std::nullopt);
  return {};
}

void Voq::dropConnection(bool stopped_log) {
  CloudConnection cloud;
  {
    std::lock_guard status(statusLock_);
    cloud = std::move(chain_->cloud());
  }
  if (!cloud) return;
  auto stopped = cloud->Stop();
  if (stopped_log) {
    if (stopped) {
      log_.Info("connection stopped");
    } else {
      log_.Error("connection stop failed, err:" + stopped.error().message());
    }
  } else if (!stopped) {
    log_.Error("cloud connection stop failed, err:" + stopped.error().message());
  }
  // Ending the connection waits for its own tasks: outside the status lock, which they may want.
  cloud.reset();
}

void Voq::rememberIdentity() {
  std::lock_guard status(statusLock_);
  deviceID_ = Certificates.CertificateInfo.deviceID;
  serialNumber_ = Certificates.CertificateInfo.SerialNumber;
}

void Voq::save() {
  Setting copy;
  {
    std::lock_guard status(statusLock_);
    copy = static_cast<const Setting&>(*this);
  }
  (void)saveConf(copy);
}

Voq::RunView Voq::runView() const {
  std::lock_guard status(statusLock_);
  RunView view;
  // Outside a run the requests end with the service.
  view.ctx = ctx_ ? ctx_ : life_;
  view.projectID = ConnStatus.ProjectID;
  view.serialNumber = serialNumber_;
  view.deviceID = deviceID_;
  return view;
}

Setting Voq::record() const {
  std::lock_guard status(statusLock_);
  return static_cast<const Setting&>(*this);
}

connectionStatus Voq::currentStatus() const {
  std::lock_guard status(statusLock_);
  return ConnStatus;
}

void Voq::pause(std::chrono::milliseconds delay) const {
  (void)life_->wait_for(delay);
}

Result<> Voq::connectionHandler() {
  ContextPtr run;
  {
    std::lock_guard status(statusLock_);
    run = ctx_;
  }
  if (!run) return Fail("no connection run");
  const std::int64_t delay = Conn.RetryDelaySec;
  wg_.add();
  try {
    runTasks_.spawn([this, run, delay] {
      try {
        reconnectTask(run, delay);
      } catch (const std::exception& error) {
        log_.Error(std::string("connection handler failed, err:") + error.what());
      }
      wg_.done();
    });
  } catch (const std::exception& error) {
    wg_.done();
    return Fail(std::string("start connection task failed, err:") + error.what());
  }
  return {};
}

void Voq::reconnectTask(const ContextPtr& run, std::int64_t delaySec) {
  const auto defaults = CurrentServiceDefaults();
  // Zero or less would spin: such a record waits the default, and keeps its value.
  const std::int64_t pauseSec = delaySec > 0 ? delaySec : defaults->DefaultRetryDelaySec;
  while (!run->done()) {
    passes_.fetch_add(1);
    bool attempt = false;
    {
      std::lock_guard status(statusLock_);
      // A link that reported "connected" and is being provisioned is up, although its state is
      // recorded only afterwards.
      const bool provisioning = provisioningSeq_ && *provisioningSeq_ == statusSeq_;
      attempt = (ConnStatus.Status != kStatusConnected || firstConnect_) && !provisioning && !awaitingReport_;
    }
    if (attempt) {
      std::unique_lock service(lock_);
      // StopVOQ may have ended the run while this pass waited for the lock.
      if (run->done()) break;
      updateConnectionStatus(kStatusConnecting, std::nullopt);
      bool chain = false;
      {
        std::lock_guard status(statusLock_);
        chain = firstConnect_ || !chain_->cloud();
      }
      Result<> outcome;
      if (chain) {
        // A connection left by a pass whose start failed ends before the next registration, so
        // that nothing reports into the state while the chain rewrites it.
        dropConnection(false);
        rememberIdentity();
        expectReport();
        outcome = chain_->connect(run);
        rememberIdentity();
      } else {
        CloudConnection cloud;
        {
          std::lock_guard status(statusLock_);
          cloud = chain_->cloud();
        }
        expectReport();
        outcome = cloud->Reconnect();
      }
      if (!outcome) {
        const std::string text = outcome.error().message();
        // Recording the failure ends the wait for a report, as any state but "connecting" does.
        updateConnectionStatus(kStatusConnectFailure, outcome.error());
        if (text == kDeviceDeleted) {
          spawnSideTask("delete thing", [this] { deleteThing(true); });
        } else if (text == kDeviceRetired) {
          spawnSideTask("retire device", [this] { retireDevice(true); });
        } else {
          log_.Infof("reconnect after %d sec ...", pauseSec);
        }
      } else {
        std::lock_guard status(statusLock_);
        firstConnect_ = false;
      }
    }
    if (run->wait_for(defaults->RetryUnit * pauseSec)) break;
  }
  log_.Info("connection handler exit");
}

void Voq::expectReport() {
  std::lock_guard status(statusLock_);
  awaitingReport_ = true;
}

void Voq::spawnSideTask(const char* name, std::function<void()> work) {
  try {
    sideTasks_.spawn([this, name, work = std::move(work)] {
      try {
        work();
      } catch (const std::exception& error) {
        log_.Errorf("%s failed, err:%s", name, error.what());
      }
    });
  } catch (const std::exception& error) {
    log_.Errorf("%s failed, err:%s", name, error.what());
  }
}

std::shared_ptr<types::Service> NewWithVPN(const ContextPtr& ctx, types::RemoteWorker& worker,
                                           std::shared_ptr<VPNControl> ovpn) {
  return std::make_shared<Voq>(ctx, worker, std::move(ovpn));
}

std::shared_ptr<types::Service> New(const ContextPtr& ctx, types::RemoteWorker& worker) {
  return NewWithVPN(ctx, worker, nullptr);
}

}  // namespace voq::pkg::voq
