#pragma once
// The host of the tag hub's HTTP modules: one router group under a prefix, the modules in
// registration order, and, for a host that serves the router itself, its server.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/pellix/core/context.h"
#include "corvane/pellix/helper/module.h"
#include "internal/errors/error.h"
#include "internal/task/context.h"
#include "internal/web/web.h"

namespace voq::corvane::pellix::helper {

class ModuleHost {
 public:
  // The Unix socket's mode: the hub's routes check no caller, so only root and the socket's group
  // may reach them.
  static constexpr mode_t kSocketMode = 0660;

  // A host on the process-wide core Context, with the engine's group for the prefix.
  [[nodiscard]] static std::unique_ptr<ModuleHost> BuildWithRouter(std::shared_ptr<voq::internal::web::Router> router,
                                                                   std::string_view prefix);
  // The same on a core Context of the caller's (tests).
  [[nodiscard]] static std::unique_ptr<ModuleHost> BuildWithRouter(std::shared_ptr<voq::internal::web::Router> router,
                                                                   std::string_view prefix, core::Context& ctx);
  ~ModuleHost();
  ModuleHost(const ModuleHost&) = delete;
  ModuleHost& operator=(const ModuleHost&) = delete;

  // Wraps the module and binds it to the group: its routes are live from here on.
  void Register(std::string name, std::shared_ptr<CoreBase> module);
  // Starts the modules in registration order; the first error stops there and is returned (the
  // modules started before it keep running).
  Result<> Start();
  // Cancels the core Context (ending everything under it and closing the named channels), then
  // stops the modules in registration order. Each module's Stop runs to its end; the deadline is
  // not applied. Later calls do nothing.
  void Stop(const voq::internal::task::ContextPtr& deadline = nullptr);

  // Serves the router on a Unix socket (any file at the address is removed first; the socket gets
  // kSocketMode) or on TCP "host:port", until the core Context ends or SIGINT or SIGTERM arrives
  // (which stops the modules), then shuts the server down within 3 s.
  Result<> GracefullyServe(const std::string& address, bool unix);
  void GracefullyShutdown();

  [[nodiscard]] core::Context& Context() { return ctx_; }
  [[nodiscard]] const std::vector<std::unique_ptr<CoreService>>& Services() const { return services_; }

 private:
  ModuleHost(core::Context& ctx, std::shared_ptr<voq::internal::web::Router> router, std::string_view prefix);

  core::Context& ctx_;
  std::shared_ptr<voq::internal::web::Router> router_;
  voq::internal::web::Group group_;
  std::unique_ptr<voq::internal::web::Server> srv_;
  std::vector<std::unique_ptr<CoreService>> services_;
  bool stopped_ = false;
};

}  // namespace voq::corvane::pellix::helper
