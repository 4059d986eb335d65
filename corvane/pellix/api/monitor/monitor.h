#pragma once
// Module monitor of the tag hub's HTTP API: reading and streaming tag values, the watch list
// that decides which system tags are sampled, the web monitor list, publishing, the hub's
// persistence mode and the virtual tags. Registered under the name "monitor"; its paths are
// relative to the host's group. The hub daemon behind it is reached through a MonitorMgr, which
// can restart it in another mode while the module serves.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/pellix/api/monitor/monitor_db.h"
#include "corvane/pellix/api/monitor/monitor_mgr.h"
#include "corvane/pellix/core/context.h"
#include "corvane/pellix/helper/module.h"
#include "corvane/pellix/providers/providers.h"
#include "corvane/pkg/orvanta/logger.h"
#include "internal/errors/error.h"
#include "vartek/tagf.h"

namespace voq::corvane::pellix::api::monitor {

// The sampling interval that enabling gives every topic, in milliseconds.
inline constexpr std::int64_t kEnableInterval = 10000;

struct MonitorOptions {
  // How the manager makes and runs its hubs (tests shorten the pause between attempts).
  MonitorMgrOptions mgr;
};

// The body of enable and disable.
struct MonitorRequest {
  std::string ID;                      // "id"
  std::optional<WebMonitorList> List;  // "list"
};

// The body of the persistence route.
struct PellixSettings {
  std::string Mode;             // "mode"
  std::int64_t Expiration = 0;  // "expirationTime"
};

class Monitor final : public helper::CoreBase {
 public:
  // The module on the three providers. Its hubs use the provider client `tagf` for reads,
  // publishing and declarations and the subscribing client for changes; both belong to the
  // caller and must outlive the module. None when the manager cannot be made (after 13 attempts).
  [[nodiscard]] static std::shared_ptr<Monitor> New(std::shared_ptr<providers::DevDBIface> device,
                                                    std::shared_ptr<providers::VirtualTagIface> virtualTags,
                                                    std::shared_ptr<providers::FieldbusCtrl> fieldbus,
                                                    vartek::Tagf* tagf, vartek::Tagf* subscriber,
                                                    MonitorOptions options = {});

  Monitor(std::shared_ptr<providers::Providers> providers, std::shared_ptr<MonitorMgr> mgr, MonitorTable table,
          pkg::orvanta::Entry log);

  // Adopts the loaded watch list (without the watchers of streams of an earlier run), saves it,
  // and loads the web monitor list.
  void Init(core::Context& ctx) override;
  void Index(helper::CoreRouteBase& route) override;
  // Declares every virtual tag on the hub; never fails.
  Result<> Start() override;
  void Stop() override {}
  // Stops the hub and joins its thread (Stop leaves the hub to the end of the process context).
  // The engine calls it before it deletes the tag clients.
  void Close() { mgr_->Close(); }

  // The post-start hook: sampling resumes for every topic still watched. Never fails.
  Result<> EnableTags();

  // Routes (see Index for their methods and paths).
  helper::Reply GetMonitorStats(helper::RequestData& request);
  helper::Reply GetEnabledList(helper::RequestData& request);
  helper::Reply PostMonitorEnable(helper::RequestData& request);
  helper::Reply PostMonitorDisable(helper::RequestData& request);
  helper::Reply GetMonitorList(helper::RequestData& request);
  helper::Reply PutMonitorList(helper::RequestData& request);
  helper::Reply DeleteMonitorList(helper::RequestData& request);
  helper::Reply PostTagPublish(helper::RequestData& request);
  helper::Reply PostVirtualTagPublish(helper::RequestData& request);
  helper::Reply PutHubCommand(helper::RequestData& request);
  helper::Reply PostVirtualTag(helper::RequestData& request);
  helper::Reply PutVirtualTag(helper::RequestData& request);
  helper::Reply DelVirtualTag(helper::RequestData& request);
  helper::Reply DeleteVirtualTag(helper::RequestData& request);

  // Adds (enable) or removes the watcher on each topic in order and starts or stops the sampling
  // of system tags; then saves the watch list. Fails only when the store refuses an Add, which
  // ends the loop there without a save.
  Result<> tagControl(bool enable, const std::string& id, const std::vector<std::string>& topics);
  void updateConfig();
  void updateWebMonitored();

  // The snapshot of the watch list, mode and lifetime in force.
  [[nodiscard]] std::shared_ptr<const MonitorTable> table() const;
  [[nodiscard]] const std::shared_ptr<MonitorMgr>& mgr() const { return mgr_; }
  [[nodiscard]] const std::shared_ptr<providers::Providers>& providers() const { return providers_; }

 private:
  // provider -> source -> tag names of every topic that a watcher other than a stream holds.
  [[nodiscard]] WebMonitorList getEnabledList() const;
  helper::Reply monitorControl(helper::RequestData& request, bool enable);
  // The topics of the request: from the platform's tag list and the hub's known topics.
  [[nodiscard]] std::vector<std::string> searchTopics(const std::string& provider, const std::string& source,
                                                      const MonitorParams& params, const helper::RequestData& request);
  [[nodiscard]] std::vector<dx::HubData> getOneTimeStatus(const std::vector<std::string>& topics,
                                                          const MonitorParams& params);
  helper::Reply getStreamStatus(helper::RequestData& request, const std::vector<std::string>& topics,
                                const MonitorParams& params);
  helper::Reply getStatusOnChanged(helper::RequestData& request, const std::vector<std::string>& topics,
                                   const MonitorParams& params);
  helper::Reply saveVirtualTag(helper::RequestData& request, bool create);
  // Posts "CU01" in the name of the request's user; a failure is only logged.
  void postAudit(helper::RequestData& request);
  void setTable(MonitorTable table);
  // Saves the table in force; the caller holds saveMutex_.
  void saveTableLocked();

  std::shared_ptr<providers::Providers> providers_;
  std::shared_ptr<MonitorMgr> mgr_;
  pkg::orvanta::Entry log_;

  // Guards monitCache_ in the web monitor list routes.
  std::mutex mutex_;
  WebMonitorList monitCache_;

  mutable std::mutex tableMutex_;
  std::shared_ptr<const MonitorTable> table_;
  // One save of the configuration file at a time, each with the newest table.
  std::mutex saveMutex_;
};

}  // namespace voq::corvane::pellix::api::monitor
