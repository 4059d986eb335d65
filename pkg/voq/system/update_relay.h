#pragma once
// The software-update relay of the service: the service's own update status in front of the
// platform's update API. GET /voq/update answers the status document (which the twin plugin reads
// for its property "updateStatus"); GET /voq/update?check=true starts a scan and PUT /voq/update an
// installation, each in a task of the relay's own that tells the twin plugin when the status turns
// busy and when it ends. The cloud's commands "checkUpdate" and "triggerUpdate" reach these routes
// over the worker's own socket.
//
// One lock guards the three status fields; the busy test and the change to "busy" are one step
// under it, so at most one scan or installation runs at a time and the document is read whole.
// The tasks belong to the relay: stop() ends their requests and joins them, and its owner calls
// it when the service stops.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "internal/errors/error.h"
#include "internal/task/context.h"
#include "internal/task/task_group.h"
#include "internal/util/log.h"
#include "internal/web/web.h"

namespace voq::pkg::voq::system {

// The refusal of an exclusive operation while one runs, in the service's words.
inline constexpr const char* kBusyText = "service is busy, please try again later.";

inline constexpr const char* kUpdateIdle = "idle";
inline constexpr const char* kUpdateBusy = "busy";
// The status document while a scan or an installation runs.
inline constexpr const char* kBusyDocument =
    R"({"status":"busy","checktime":"","history":[],"firmware":{},"patchs":[]})";

struct UpdateRelayOptions {
  // The connection whose twin plugin is told when the update status changes.
  std::string connectionID = "voq-1";
  // How long a scan, and an installation request, may take.
  std::chrono::milliseconds longRequestBound = std::chrono::seconds(600);
};

// The update status as the service keeps it.
struct UpdateStatus {
  std::string updateStat;  // empty until first read, then "idle" or "busy"
  std::optional<Error> updateError;
  std::string updateLast;
};

class UpdateRelay {
 public:
  // log: the service's logger.
  explicit UpdateRelay(internal::util::Entry log, UpdateRelayOptions options = {});
  // Stops and joins the running task.
  ~UpdateRelay();
  UpdateRelay(const UpdateRelay&) = delete;
  UpdateRelay& operator=(const UpdateRelay&) = delete;

  // Ends the requests of a running scan or installation and waits until its task has ended. Scans
  // and installations accepted afterwards end at once, each with its failure.
  void stop();

  // GET /voq/update: the status document; with the query check=true the scan (checkOSUpdate).
  void getUpdates(internal::web::Call& call);
  // GET /voq/update?check=true: 202 "accepted" and a scan in the background.
  void checkOSUpdate(internal::web::Call& call);
  // PUT /voq/update: 202 "accepted" and the installation of the body's packages in the background.
  void execOSUpdate(internal::web::Call& call);

  [[nodiscard]] UpdateStatus status() const;

 private:
  // Sets "busy" when it is not yet; false when it was. With install, also clears the last failure.
  bool becomeBusy(bool install);
  void scanTask(const internal::task::ContextPtr& ctx);
  void updateTask(const internal::task::ContextPtr& ctx, const std::string& body);
  // Tells the twin plugin that the update status changed.
  [[nodiscard]] Result<> notify(const internal::task::ContextPtr& ctx) const;
  // The platform's update state (GET "system/update?scan=..."), bounded as given.
  [[nodiscard]] Result<std::string> updateState(const internal::task::ContextPtr& ctx, bool scan,
                                                std::chrono::milliseconds bound) const;

  const internal::util::Entry log_;
  const UpdateRelayOptions options_;
  // Ends with stop(): every request of the tasks runs under it.
  const internal::task::ContextPtr life_;

  mutable std::mutex lock_;
  std::string updateStat_;
  std::optional<Error> updateError_;
  std::string updateLast_;

  internal::task::TaskGroup tasks_;
};

// Registers GET and PUT /voq/update (under the API prefix of the settings) on the router, bound to
// the relay, which must outlive the router's serving.
void InitUpdateAPIs(internal::web::Router& router, UpdateRelay& relay);

}  // namespace voq::pkg::voq::system
