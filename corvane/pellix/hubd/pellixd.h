#pragma once
// The tag hub's value keeper. Its mode decides where reads come from and what each tag change
// does: "dx" and "none" read live from the tag bus and only tell listeners of changes; "cache"
// keeps the latest value of every tag in memory; "persistence" also keeps the history of every
// tag in Redis and removes what is older than the retention time; any other text reads from the
// bus and installs no change callback (the previous one stays in force). Modes compare exactly,
// capitals included.
//
// The daemon is a Service whose children are its worker, the tag access manager and the 1 s
// "executer" timer, and in persistence mode the Redis manager and the "scanner" retention timer.
// In persistence mode tag changes only queue their history writes; the executer has the worker
// send the queue to Redis once a second, and each retention pass has the worker queue one removal
// per stored topic, so every Redis execution runs on the worker, one after the other.
//
// It runs with the tag clients described in dx/dx_mgmt.h: a provider client for reads, publishing
// and declarations and, when given, a subscribing client for the change subscription and
// callback. The clients belong to the caller and outlive every daemon made on them; a daemon's
// change callback stays installed until the next daemon installs its own, and keeps what it
// touches (the cache, the Redis manager) alive while it runs, so replacing a daemon while changes
// arrive is safe.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/pellix/core/service.h"
#include "corvane/pellix/core/timer.h"
#include "corvane/pellix/dx/dx_mgmt.h"
#include "corvane/pellix/dx/hub_data.h"
#include "corvane/pellix/dx/rediser.h"
#include "internal/errors/error.h"
#include "internal/task/context.h"
#include "vartek/tagf.h"

namespace voq::corvane::pellix::hubd {

inline constexpr std::string_view kModeDx = "dx";
inline constexpr std::string_view kModeNone = "none";
inline constexpr std::string_view kModeCache = "cache";
inline constexpr std::string_view kModePersistence = "persistence";

struct PellixdOptions {
  // The context the daemon's service lives under; the process context when empty.
  voq::internal::task::ContextPtr parent;
  // The Redis client of persistence mode.
  dx::RediserOptions redis;
};

class Pellixd {
 public:
  static constexpr std::chrono::seconds kExecuterPeriod{1};

  Pellixd(const Pellixd&) = delete;
  Pellixd& operator=(const Pellixd&) = delete;
  // Stops the service and joins its children; Run must have returned (or never been called).
  ~Pellixd();

  // Serves the daemon until it is stopped (Stop, or the end of the process context). The
  // retention time in milliseconds matters only for the persistence mode, where it must be
  // positive: it is also the period of the retention passes, so a value lives between one and two
  // retention times in the history.
  Result<> Run(std::int64_t expiryMs);
  void Stop();

  [[nodiscard]] dx::HubData Read(const std::string& topic) { return dxMgmt_->ReadValue(topic); }
  [[nodiscard]] std::int32_t ReadType(const std::string& topic) { return dxMgmt_->ReadType(topic); }
  [[nodiscard]] std::vector<dx::HubData> ReadBulk(const std::vector<std::string>& topics) {
    return dxMgmt_->BulkReadValue(topics);
  }
  [[nodiscard]] std::shared_ptr<dx::TopicChannel> TagOnChangedListener(const voq::internal::task::ContextPtr& context,
                                                                       const std::vector<std::string>& topics) {
    return dxMgmt_->ListenOnChange(context, topics);
  }
  Result<> SetKey(const std::string& topic, std::uint16_t code) { return dxMgmt_->SetKey(topic, code); }
  Result<> DelKey(const std::string& topic) { return dxMgmt_->DelKey(topic); }
  // The cached topics, and their values, that contain provider "/" source anywhere (so source s1
  // also finds source s10).
  [[nodiscard]] std::vector<std::string> Keys(std::string_view provider, std::string_view source) const;
  [[nodiscard]] std::vector<dx::HubData> ReadBySource(std::string_view provider, std::string_view source);
  // Publishes one value on the tag bus under the type its dataType names.
  Result<> Publish(const dx::HubData& data);

  [[nodiscard]] const std::string& mode() const { return mode_; }
  [[nodiscard]] const std::shared_ptr<dx::DXMgmt>& dxMgmt() const { return dxMgmt_; }
  // Persistence mode only.
  [[nodiscard]] const std::shared_ptr<dx::Rediser>& rediser() const { return rediser_; }

 private:
  friend Result<std::unique_ptr<Pellixd>> NewPellixd(std::string mode, vartek::Tagf* tagf, vartek::Tagf* subscriber,
                                                     PellixdOptions options);
  Pellixd(std::string mode, const voq::internal::task::ContextPtr& parent);

  // The executer's tick: the persistence mode has the worker send its queued history commands.
  void timerHandle(std::int64_t tickUs);
  void redisCmdsExecute(const core::Content& content);
  // A retention pass: one removal job per stored topic, queued on the worker.
  void redisRecycleTimerHandle(std::int64_t nowUs);
  void redisRecycleExpirationData(const core::Content& content);

  std::int64_t expiry_ = 0;
  std::string mode_;
  std::map<std::string, std::int32_t> keys_;
  std::unique_ptr<core::Service> service_;
  std::shared_ptr<core::Timer> scanner_;
  std::shared_ptr<core::Timer> executer_;
  std::shared_ptr<dx::Rediser> rediser_;
  std::shared_ptr<dx::DXMgmt> dxMgmt_;
};

// The change callbacks. Each keeps the cache it writes to alive for as long as it is installed.
[[nodiscard]] vartek::OnTagCallback tagToNotify(std::shared_ptr<dx::Cache> cache);
[[nodiscard]] vartek::OnTagCallback tagToCache(std::shared_ptr<dx::Cache> cache);
// Queues the value's history write, then caches it. A time stamp below 10^13 is taken as
// milliseconds and turned into microseconds first.
[[nodiscard]] vartek::OnTagCallback tagToPersistence(std::shared_ptr<dx::Cache> cache,
                                                     std::shared_ptr<dx::Rediser> rediser);

// Builds a daemon in a mode on the tag clients (the subscriber may be absent). Persistence mode
// makes its Redis client first, which takes 3 s (options.redis.wait); when the daemon's context
// ends meanwhile it fails with "pellixd create redis client failed". It does not need a reachable
// Redis: history writes fail quietly until one answers.
[[nodiscard]] Result<std::unique_ptr<Pellixd>> NewPellixd(std::string mode, vartek::Tagf* tagf,
                                                          vartek::Tagf* subscriber = nullptr,
                                                          PellixdOptions options = {});

}  // namespace voq::corvane::pellix::hubd
