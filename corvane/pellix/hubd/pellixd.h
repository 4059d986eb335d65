#pragma once
// The tag hub's value keeper. Its mode decides where reads come from and what each tag change
// does: "dx" and "none" read live from the tag bus and only tell listeners of changes; "cache"
// keeps the latest value of every tag in memory; any other text reads from the bus and installs
// no change callback (the previous one stays in force). Modes compare exactly, capitals included.
//
// The daemon is a Service whose children are its worker, the tag access manager and the 1 s
// "executer" timer. It runs with the tag clients described in dx/dx_mgmt.h: a provider client for
// reads, publishing and declarations and, when given, a subscribing client for the change
// subscription and callback. The clients belong to the caller and outlive every daemon made on
// them; a daemon's change callback stays installed until the next daemon installs its own, and
// keeps what it touches (the cache) alive while it runs, so replacing a daemon while changes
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
#include "internal/errors/error.h"
#include "internal/task/context.h"
#include "vartek/tagf.h"

namespace voq::corvane::pellix::hubd {

inline constexpr std::string_view kModeDx = "dx";
inline constexpr std::string_view kModeNone = "none";
inline constexpr std::string_view kModeCache = "cache";
inline constexpr std::string_view kModePersistence = "persistence";

class Pellixd {
 public:
  static constexpr std::chrono::seconds kExecuterPeriod{1};

  Pellixd(const Pellixd&) = delete;
  Pellixd& operator=(const Pellixd&) = delete;
  // Stops the service and joins its children; Run must have returned (or never been called).
  ~Pellixd();

  // Serves the daemon until it is stopped (Stop, or the end of the process context). The
  // retention time in milliseconds matters only for the persistence mode.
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

 private:
  friend Result<std::unique_ptr<Pellixd>> NewPellixd(std::string mode, vartek::Tagf* tagf, vartek::Tagf* subscriber);
  explicit Pellixd(std::string mode);

  // The executer's tick: the persistence mode flushes its queued history commands here.
  void timerHandle(std::int64_t tickUs);

  std::int64_t expiry_ = 0;
  std::string mode_;
  std::map<std::string, std::int32_t> keys_;
  std::unique_ptr<core::Service> service_;
  std::shared_ptr<core::Timer> executer_;
  std::shared_ptr<dx::DXMgmt> dxMgmt_;
};

// The change callbacks. Each keeps the cache it writes to alive for as long as it is installed.
[[nodiscard]] vartek::OnTagCallback tagToNotify(std::shared_ptr<dx::Cache> cache);
[[nodiscard]] vartek::OnTagCallback tagToCache(std::shared_ptr<dx::Cache> cache);

// Builds a daemon in a mode on the tag clients (the subscriber may be absent). The persistence
// mode needs the Redis history, which this build does not have: it fails with
// "pellixd create redis client failed".
[[nodiscard]] Result<std::unique_ptr<Pellixd>> NewPellixd(std::string mode, vartek::Tagf* tagf,
                                                          vartek::Tagf* subscriber = nullptr);

}  // namespace voq::corvane::pellix::hubd
