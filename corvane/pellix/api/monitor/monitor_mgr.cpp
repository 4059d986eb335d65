/*
 * Passes reads, publishes and declarations on to the hub that is running at the moment. A null
 * hub_ is the one sign that none runs, so each forwarding method tests it after taking the lock.
 * Replacing or ending the hub goes through stopHub and startHub under the exclusive lock, which
 * keeps hub_ valid for as long as a call holds its shared lock.
 */
#include "corvane/pellix/api/monitor/monitor_mgr.h"

#include <mutex>

#include "corvane/pellix/core/log.h"

namespace voq::corvane::pellix::api::monitor {

MonitorMgr::MonitorMgr(vartek::Tagf* tagf, vartek::Tagf* subscriber, MonitorMgrOptions options)
    : tagf_(tagf), subscriber_(subscriber), options_(std::move(options)) {}

MonitorMgr::~MonitorMgr() {
  std::unique_lock lock(mutex_);
  stopHub();
}

// Needs a finished or empty runner_, since assigning to a std::thread that is still joinable ends
// the process; stopHub comes first for that reason. The thread keeps a plain pointer to the hub,
// and the lifetime goes from seconds to milliseconds, 60 becoming 60000.
void MonitorMgr::startHub(std::unique_ptr<hubd::Pellixd> hub, std::int64_t ttl) {
  hub_ = std::move(hub);
  runner_ = std::thread([hub = hub_.get(), expiryMs = ttl * 1000] {
    if (auto ran = hub->Run(expiryMs); !ran) core::Log().Errorf("hubd run failed: %v", ran.error().message());
  });
}

// The order matters: Stop lets Run return, join waits for it, and only then may the hub be
// destroyed. A second call finds hub_ null and does nothing, so Close followed by the destructor
// is fine.
void MonitorMgr::stopHub() {
  if (!hub_) return;
  hub_->Stop();
  if (runner_.joinable()) runner_.join();
  hub_.reset();
}

Result<std::shared_ptr<MonitorMgr>> NewMonitorMgr(const std::string& mode, std::int64_t ttl, vartek::Tagf* tagf,
                                                  vartek::Tagf* subscriber, MonitorMgrOptions options) {
  const pkg::orvanta::Entry log = options.log.value_or(core::Log());
  Result<std::unique_ptr<hubd::Pellixd>> made = Fail("");
  for (int attempt = 1; attempt <= MonitorMgr::kCreateAttempts; ++attempt) {
    made = hubd::NewPellixd(mode, tagf, subscriber, options.hub);
    if (made) break;
    // The last failure returns before the warning and the pause, so 13 attempts give 12 of each.
    if (attempt == MonitorMgr::kCreateAttempts) return std::unexpected(made.error());
    log.Warn("failed to create hubd, retry after 1 second, err:" + made.error().message());
    if (options.pause) {
      options.pause();
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  // The constructor is private, which rules out std::make_shared; this friend calls it directly.
  // No lock is needed below, as nobody else holds the manager yet.
  std::shared_ptr<MonitorMgr> mgr(new MonitorMgr(tagf, subscriber, std::move(options)));
  mgr->mode_ = mode;
  mgr->startHub(std::move(*made), ttl);
  return mgr;
}

Result<> MonitorMgr::RestartHub(const std::string& mode, std::int64_t ttl) {
  std::unique_lock lock(mutex_);
  stopHub();
  auto made = hubd::NewPellixd(mode, tagf_, subscriber_, options_.hub);
  if (!made) return std::unexpected(made.error());
  // Set only once the new hub exists, so a failed restart still reports the former mode.
  mode_ = mode;
  startHub(std::move(*made), ttl);
  return {};
}

std::vector<std::string> MonitorMgr::Keys(std::string_view provider, std::string_view source) {
  std::shared_lock lock(mutex_);
  if (!hub_) return {};
  return hub_->Keys(provider, source);
}

dx::HubData MonitorMgr::Read(const std::string& topic) {
  std::shared_lock lock(mutex_);
  if (!hub_) return {};
  return hub_->Read(topic);
}

std::vector<dx::HubData> MonitorMgr::ReadBulk(const std::vector<std::string>& topics) {
  std::shared_lock lock(mutex_);
  if (!hub_) return {};
  return hub_->ReadBulk(topics);
}

std::vector<dx::HubData> MonitorMgr::ReadByPeriod(const std::vector<std::string>& topics, std::int64_t /*startMs*/) {
  // Takes no lock here because ReadBulk does; locking a std::shared_mutex twice on one thread is
  // undefined.
  return ReadBulk(topics);
}

std::vector<dx::HubData> MonitorMgr::ReadByCount(const std::vector<std::string>& topics, std::int64_t /*count*/) {
  return ReadBulk(topics);
}

std::vector<dx::HubData> MonitorMgr::ReadBySource(std::string_view provider, std::string_view source) {
  std::shared_lock lock(mutex_);
  if (!hub_) return {};
  return hub_->ReadBySource(provider, source);
}

std::int32_t MonitorMgr::ReadType(const std::string& topic) {
  std::shared_lock lock(mutex_);
  if (!hub_) return -1;
  return hub_->ReadType(topic);
}

std::shared_ptr<dx::TopicChannel> MonitorMgr::TagOnChangedListener(const voq::internal::task::ContextPtr& context,
                                                                   const std::vector<std::string>& topics) {
  std::unique_lock lock(mutex_);
  if (!hub_) {
    // A closed channel rather than a null pointer lets the caller wait on it as usual and see the
    // end at once.
    auto ended = std::make_shared<dx::TopicChannel>(1);
    ended->Close();
    return ended;
  }
  return hub_->TagOnChangedListener(context, topics);
}

Result<> MonitorMgr::Publish(const dx::HubData& data) {
  std::shared_lock lock(mutex_);
  if (!hub_) return Fail("publish is not ready");
  return hub_->Publish(data);
}

Result<> MonitorMgr::SetKey(const std::string& topic, std::uint16_t code) {
  std::shared_lock lock(mutex_);
  if (!hub_) return {};
  return hub_->SetKey(topic, code);
}

Result<> MonitorMgr::DelKey(const std::string& topic) {
  std::shared_lock lock(mutex_);
  if (!hub_) return {};
  return hub_->DelKey(topic);
}

void MonitorMgr::Close() {
  std::unique_lock lock(mutex_);
  stopHub();
}

std::string MonitorMgr::Mode() {
  std::shared_lock lock(mutex_);
  return mode_;
}

}  // namespace voq::corvane::pellix::api::monitor
