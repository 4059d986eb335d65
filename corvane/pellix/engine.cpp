#include "corvane/pellix/engine.h"

#include <unistd.h>

#include <cerrno>

#include "corvane/pellix/core/log.h"
#include "corvane/pellix/helper/defaults.h"
#include "corvane/pellix/providers/system_tags.h"
#include "corvane/pkg/bootstrap/command.h"
#include "internal/base/text.h"

namespace voq::corvane::pellix {

namespace task = voq::internal::task;
namespace web = voq::internal::web;

namespace {

constexpr auto kStopBound = std::chrono::seconds(30);
constexpr auto kServerShutdownBound = std::chrono::seconds(3);

}  // namespace

DXEngine::DXEngine(pkg::bootstrap::Bootstrap& root, DXEngineOptions options)
    : root_(root), log_(core::Log()), options_(std::move(options)) {}

DXEngine::~DXEngine() {
  (void)Stop();
}

Result<> DXEngine::Start() {
  const auto defaults = helper::CurrentHubDefaults();
  // Registrations of an earlier run name services that may be gone; they register again.
  (void)pkg::bootstrap::RunProgram({"/bin/sh", "-c", "rm " + defaults->providers_run_folder + "/*"});

  core::Context& ctx = options_.ctx != nullptr ? *options_.ctx : core::InitContext();
  services_ = helper::ModuleHost::BuildWithRouter(root_.Router(), "/api/v1", ctx);
  if (!services_) return Fail("Failed to create apiserver.");

  auto tagf = vartek::NewClientProv("pellix");
  if (!tagf) return std::unexpected(tagf.error());
  tagf_ = std::move(*tagf);
  auto subscriber = vartek::NewClient();
  if (!subscriber) return std::unexpected(subscriber.error());
  subscriber_ = std::move(*subscriber);

  basic_ = api::basic::Basic::New(tagf_.get(), ctx.GetContext());
  auto monitorOptions = options_.monitor;
  if (!monitorOptions.mgr.hub.parent) monitorOptions.mgr.hub.parent = ctx.GetContext();
  const auto providers = basic_->GetProviderCtl();
  monit_ =
      api::monitor::Monitor::New(providers->GetSystemTagsDB(), providers->GetVirtualTags(), providers->GetFieldbus(),
                                 tagf_.get(), subscriber_.get(), std::move(monitorOptions));

  services_->Register("basic", basic_);
  if (!monit_) {
    // Without its monitor the hub still lists and reaches its tags; nothing that needs the monitor
    // is registered.
    if (auto started = services_->Start(); !started) return Fail(started.error().message());
    (void)serve();
    return Fail("failed to create module monitor");
  }
  services_->Register("monitor", monit_);
  if (auto started = services_->Start(); !started) return Fail(started.error().message());
  if (auto served = serve(); !served) return served;

  // The hook must not keep the module alive past the engine's stop.
  std::weak_ptr<api::monitor::Monitor> monitor = monit_;
  root_.RegisterPostStartFunc("pellix post start", [monitor]() -> Result<> {
    auto module = monitor.lock();
    if (!module) return {};
    return module->EnableTags();
  });
  return {};
}

Result<> DXEngine::serve() {
  const auto path = helper::CurrentHubDefaults()->socket_path;
  if (path.empty()) return {};
  // No hub route checks its caller: a Unix socket for root and its group only, never TCP.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    auto error = Fail(voq::internal::base::PathErrorText("remove", path, errno));
    log_.Errorf("failed to serve the hub's routes: %s", error.error().message());
    return error;
  }
  auto server = std::make_unique<web::Server>(root_.Router());
  if (auto listening = server->listen_unix(path, helper::ModuleHost::kSocketMode); !listening) {
    log_.Errorf("failed to serve the hub's routes: %s", listening.error().message());
    return listening;
  }
  server->start();
  server_ = std::move(server);
  log_.Infof("serving the hub's routes on %s", path);
  return {};
}

Result<> DXEngine::Stop() {
  // The routes call into the modules: no request may be under way once they go.
  if (server_) {
    const auto bound = task::Context::WithTimeout(task::Context::Background(), kServerShutdownBound);
    if (auto shut = server_->shutdown(bound); !shut) log_.Infof("Server Shutdown: %v", shut.error());
    server_.reset();
  }
  if (services_) {
    services_->Stop(task::Context::WithTimeout(root_.Context(), kStopBound));
    services_.reset();
  }
  // The module owns the hub's manager, whose end joins the hub's run thread.
  monit_.reset();
  if (basic_) {
    if (auto device = std::dynamic_pointer_cast<providers::DevDB>(basic_->GetSystemTagsDB())) device->Close();
    basic_.reset();
  }
  // Only now does nothing use the clients any more.
  if (subscriber_) {
    (void)subscriber_->Delete();
    subscriber_.reset();
  }
  if (tagf_) {
    (void)tagf_->Delete();
    tagf_.reset();
  }
  return {};
}

std::shared_ptr<pkg::bootstrap::Service> New(pkg::bootstrap::Bootstrap& root) {
  return std::make_shared<DXEngine>(root, DXEngineOptions{});
}

pkg::bootstrap::ServiceNewFunc NewWith(DXEngineOptions options) {
  return [options](pkg::bootstrap::Bootstrap& root) -> std::shared_ptr<pkg::bootstrap::Service> {
    return std::make_shared<DXEngine>(root, options);
  };
}

}  // namespace voq::corvane::pellix
