/*
 * Runs a list of modules on one shared router group and, when asked, serves the router until its
 * context ends or a stop signal arrives. Modules are registered first, which binds their routes,
 * then started; serving blocks the calling thread. The core context ties the parts together:
 * cancelling it ends both the modules' work and the wait in GracefullyServe.
 */
#include "corvane/pellix/helper/module_host.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>

#include "corvane/internal/utils/signals.h"
#include "corvane/pellix/core/log.h"
#include "internal/base/text.h"

namespace voq::corvane::pellix::helper {
namespace {

namespace web = voq::internal::web;
namespace task = voq::internal::task;

constexpr auto kShutdownBound = std::chrono::seconds(3);

// "host:port" split at its last colon.
Result<std::pair<std::string, int>> SplitHostPort(const std::string& address) {
  // The last colon, so that a host with colons of its own stays whole: "[::1]:8080" gives "[::1]"
  // and 8080, and ":8080" gives an empty host.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return Fail("listen tcp " + address + ": missing port in address");
  int port = 0;
  const char* begin = address.data() + colon + 1;
  const char* end = address.data() + address.size();
  const auto [last, error] = std::from_chars(begin, end, port);
  // from_chars accepts a minus sign and stops at the first non-digit, hence the range check and
  // the test that all text was used: "80x" leaves last short of end, and an empty port reports an
  // error.
  if (error != std::errc() || last != end || port < 0 || port > 65535) {
    return Fail("listen tcp " + address + ": invalid port");
  }
  return std::pair{address.substr(0, colon), port};
}

}  // namespace

// group_ is built from router_ after the parameter was moved from, which works because router_ is
// declared before group_.
ModuleHost::ModuleHost(core::Context& ctx, std::shared_ptr<web::Router> router, std::string_view prefix)
    : ctx_(ctx), router_(std::move(router)), group_(router_->group(prefix)) {}

ModuleHost::~ModuleHost() {
  // A server still serving when the host goes: end its calls and join its threads.
  if (srv_) GracefullyShutdown();
}

std::unique_ptr<ModuleHost> ModuleHost::BuildWithRouter(std::shared_ptr<web::Router> router, std::string_view prefix) {
  return BuildWithRouter(std::move(router), prefix, core::InitContext());
}

std::unique_ptr<ModuleHost> ModuleHost::BuildWithRouter(std::shared_ptr<web::Router> router, std::string_view prefix,
                                                        core::Context& ctx) {
  return std::unique_ptr<ModuleHost>(new ModuleHost(ctx, std::move(router), prefix));
}

void ModuleHost::Register(std::string name, std::shared_ptr<CoreBase> module) {
  auto service = CoreRegister(ctx_, std::move(name), std::move(module));
  service->BindRouteEngine(group_);
  services_.push_back(std::move(service));
}

Result<> ModuleHost::Start() {
  for (const auto& service : services_) {
    core::Log().Infof("service:%s is starting", service->GetName());
    if (auto started = service->Start(); !started) return started;
    core::Log().Infof("service:%s started", service->GetName());
  }
  return {};
}

void ModuleHost::Stop(const task::ContextPtr& /*deadline*/) {
  // GracefullyServe calls Stop on a signal and the owner may call it again; the flag keeps each
  // module from being stopped twice.
  if (stopped_) return;
  stopped_ = true;
  ctx_.Cancel();
  for (const auto& service : services_) {
    core::Log().Infof("service:%s is stopping", service->GetName());
    service->Stop();
    core::Log().Infof("service:%s stopped", service->GetName());
  }
}

Result<> ModuleHost::GracefullyServe(const std::string& address, bool unix) {
  auto server = std::make_unique<web::Server>(router_);
  if (unix) {
    // ENOENT only means there was nothing to remove. A leftover socket file would make the bind
    // fail with "address in use".
    if (::unlink(address.c_str()) != 0 && errno != ENOENT) {
      return Fail(voq::internal::base::PathErrorText("remove", address, errno));
    }
    if (auto listening = server->listen_unix(address, kSocketMode); !listening) return listening;
  } else {
    auto hostPort = SplitHostPort(address);
    if (!hostPort) return std::unexpected(hostPort.error());
    if (auto listening = server->listen_tcp(hostPort->first, hostPort->second); !listening) return listening;
  }

  // The wait below ends with the core Context or with the first stop signal.
  const auto waiting = task::Context::WithCancel(ctx_.GetContext());
  // Tells the two ways out of the wait apart: a signal cancels only the derived context, leaving
  // the core Context for Stop to cancel.
  std::atomic<bool> signalled{false};
  auto signals = internal::utils::NotifySignals({SIGINT, SIGTERM}, [&](int) {
    signalled.store(true);
    waiting->cancel();
  });

  // Stored only once listening has succeeded, so a failed listen leaves srv_ null and the
  // destructor has nothing to shut down.
  srv_ = std::move(server);
  srv_->start();
  waiting->wait();
  signals.reset();
  if (signalled.load()) {
    // Only a signal stops the modules here; when the core Context ended by itself, calling Stop is
    // left to the host's owner.
    Stop();
    core::Log().Info("stop all....");
  }
  GracefullyShutdown();
  core::Log().Info("graceful....");
  return {};
}

void ModuleHost::GracefullyShutdown() {
  if (!srv_) return;
  const auto bound = task::Context::WithTimeout(task::Context::Background(), kShutdownBound);
  if (auto shut = srv_->shutdown(bound); !shut) core::Log().Infof("Server Shutdown: %v\n", shut.error());
  bound->cancel();
  // Released even if the shutdown failed, which makes a later call, such as the destructor's,
  // return at once.
  srv_.reset();
}

}  // namespace voq::corvane::pellix::helper
