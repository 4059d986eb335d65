#pragma once
// The tag hub as a bootstrap service: it opens the hub's tag-bus clients, puts the hub's HTTP
// modules (basic and monitor) on the bootstrap's router and, when the hub's defaults name a
// socket, serves that router there.
#include <memory>
#include <string>

#include "corvane/pellix/api/basic/basic.h"
#include "corvane/pellix/api/monitor/monitor.h"
#include "corvane/pellix/core/context.h"
#include "corvane/pellix/helper/module_host.h"
#include "corvane/pkg/bootstrap/bootstrap.h"
#include "corvane/pkg/orvanta/logger.h"
#include "internal/web/web.h"
#include "vartek/tagf.h"

namespace voq::corvane::pellix {

struct DXEngineOptions {
  // The core Context of the modules; the process-wide one (InitContext) when null. Stopping the
  // engine cancels it.
  core::Context* ctx = nullptr;
  // How the monitor module makes its hub (its parent context: the core Context's when empty).
  api::monitor::MonitorOptions monitor;
};

class DXEngine final : public pkg::bootstrap::Service {
 public:
  DXEngine(pkg::bootstrap::Bootstrap& root, DXEngineOptions options);
  // Stops what Stop was not called for.
  ~DXEngine() override;
  DXEngine(const DXEngine&) = delete;
  DXEngine& operator=(const DXEngine&) = delete;

  Result<> ResetDefault() override { return {}; }
  // The modules that could be started keep running when a later step fails: the bootstrap goes on
  // and stops them at shutdown.
  Result<> Start() override;
  // Never an error.
  Result<> Stop() override;
  std::string Version() override { return "0.0.0"; }

  [[nodiscard]] const std::shared_ptr<api::monitor::Monitor>& monitor() const { return monit_; }

 private:
  Result<> serve();

  pkg::bootstrap::Bootstrap& root_;
  pkg::orvanta::Entry log_;
  DXEngineOptions options_;
  std::shared_ptr<api::basic::Basic> basic_;
  std::shared_ptr<api::monitor::Monitor> monit_;
  std::unique_ptr<helper::ModuleHost> services_;
  // Publishes as the provider "pellix"; the subscriber takes the changes the monitor's hub watches.
  std::unique_ptr<vartek::Tagf> tagf_;
  std::unique_ptr<vartek::Tagf> subscriber_;
  std::unique_ptr<voq::internal::web::Server> server_;
};

// The service constructor of the slot "pellix".
[[nodiscard]] std::shared_ptr<pkg::bootstrap::Service> New(pkg::bootstrap::Bootstrap& root);
// The same with options (tests).
[[nodiscard]] pkg::bootstrap::ServiceNewFunc NewWith(DXEngineOptions options);

}  // namespace voq::corvane::pellix
