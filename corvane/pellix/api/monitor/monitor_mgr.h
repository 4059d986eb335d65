#pragma once
// The monitor module's locked front of the hub daemon. Reads, publishing and declarations share
// the lock; a restart in another mode and the set-up of a change listener take it alone, so they
// wait until the reads under way have ended. The manager owns the thread that runs its hub and
// joins it whenever it stops that hub.
//
// After a restart that failed, no hub runs until the next one succeeds; meanwhile the manager
// answers as a stopped hub would: empty reads, bus operations without effect, listeners that end
// at once, and "publish is not ready" for a publish.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane/pellix/dx/cache.h"
#include "corvane/pellix/dx/hub_data.h"
#include "corvane/pellix/hubd/pellixd.h"
#include "corvane/pkg/orvanta/logger.h"
#include "internal/errors/error.h"
#include "internal/task/context.h"
#include "vartek/tagf.h"

namespace voq::corvane::pellix::api::monitor {

struct MonitorMgrOptions {
  // What every hub is made with (its parent context: the process context when empty).
  hubd::PellixdOptions hub;
  // The pause between two attempts to make the first hub (1 s).
  std::function<void()> pause;
  // The log entry; the platform library's logger with the origin "pellix" when empty.
  std::optional<pkg::orvanta::Entry> log;
};

class MonitorMgr {
 public:
  static constexpr int kCreateAttempts = 13;

  // Stops the running hub and joins its thread.
  ~MonitorMgr();
  MonitorMgr(const MonitorMgr&) = delete;
  MonitorMgr& operator=(const MonitorMgr&) = delete;

  // Stops the running hub, then makes one in the mode (once, no retry) and runs it with the
  // lifetime. On failure no hub runs and the mode stays.
  Result<> RestartHub(const std::string& mode, std::int64_t ttl);

  [[nodiscard]] std::vector<std::string> Keys(std::string_view provider, std::string_view source);
  [[nodiscard]] dx::HubData Read(const std::string& topic);
  [[nodiscard]] std::vector<dx::HubData> ReadBulk(const std::vector<std::string>& topics);
  // The start time and the count select nothing: both read the present values.
  [[nodiscard]] std::vector<dx::HubData> ReadByPeriod(const std::vector<std::string>& topics, std::int64_t startMs);
  [[nodiscard]] std::vector<dx::HubData> ReadByCount(const std::vector<std::string>& topics, std::int64_t count);
  [[nodiscard]] std::vector<dx::HubData> ReadBySource(std::string_view provider, std::string_view source);
  [[nodiscard]] std::int32_t ReadType(const std::string& topic);
  // Names of changed topics; closed when the context ends or the hub stops.
  [[nodiscard]] std::shared_ptr<dx::TopicChannel> TagOnChangedListener(const voq::internal::task::ContextPtr& context,
                                                                       const std::vector<std::string>& topics);
  Result<> Publish(const dx::HubData& data);
  Result<> SetKey(const std::string& topic, std::uint16_t code);
  Result<> DelKey(const std::string& topic);

  [[nodiscard]] std::string Mode();
  // Stops the running hub and joins its thread; from here on the manager answers as a stopped hub
  // until a restart. For an owner that must know the hub's thread has ended (before it deletes the
  // tag clients).
  void Close();

 private:
  friend Result<std::shared_ptr<MonitorMgr>> NewMonitorMgr(const std::string& mode, std::int64_t ttl,
                                                           vartek::Tagf* tagf, vartek::Tagf* subscriber,
                                                           MonitorMgrOptions options);
  MonitorMgr(vartek::Tagf* tagf, vartek::Tagf* subscriber, MonitorMgrOptions options);

  // Runs the hub on a thread of the manager's; callers hold the lock alone (or own the manager).
  void startHub(std::unique_ptr<hubd::Pellixd> hub, std::int64_t ttl);
  void stopHub();

  std::unique_ptr<hubd::Pellixd> hub_;
  std::thread runner_;
  std::shared_mutex mutex_;
  std::string mode_;
  vartek::Tagf* tagf_;
  vartek::Tagf* subscriber_;
  MonitorMgrOptions options_;
};

// Makes the manager and starts its hub: up to 13 attempts 1 s apart (each failure but the last
// logged as a warning); the last attempt's error when none succeeds.
[[nodiscard]] Result<std::shared_ptr<MonitorMgr>> NewMonitorMgr(const std::string& mode, std::int64_t ttl,
                                                                vartek::Tagf* tagf, vartek::Tagf* subscriber,
                                                                MonitorMgrOptions options = {});

}  // namespace voq::corvane::pellix::api::monitor
