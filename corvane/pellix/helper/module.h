#pragma once
// The frame of the tag hub's HTTP modules. A module implements CoreBase; the frame wraps it as a
// named CoreService, hands it the shared core Context, lets it put its routes on one router group
// through CoreRouteBase, and turns the (status, answer) pair of every route callback into the
// HTTP reply. A fault raised inside a callback is logged and the request ends as the server's
// default reply (200, empty body): one bad request never takes the hub down.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/pellix/core/context.h"
#include "corvane/pellix/helper/json.h"
#include "internal/errors/error.h"
#include "internal/web/web.h"

namespace voq::corvane::pellix::helper {

// Route method codes, one bit each; a route carries exactly one.
inline constexpr std::uint8_t MethodGet = 1;
inline constexpr std::uint8_t MethodPost = 2;
inline constexpr std::uint8_t MethodPut = 4;
inline constexpr std::uint8_t MethodDelete = 8;
inline constexpr std::uint8_t MethodPatch = 16;

// "get", "post", "put", "delete" or "patch" for the five codes; empty for any other value.
[[nodiscard]] std::string_view MethodWord(std::uint8_t method);
// The key of a route in a module's table: the method word followed directly by the relative path
// (the GET route "tags/list" has the key "gettags/list").
[[nodiscard]] std::string RouteKey(std::uint8_t method, std::string_view path);

using Parameters = std::map<std::string, std::string>;
using ExtraParams = std::map<std::string, std::vector<std::string>>;

// What a route callback receives.
struct RequestData {
  // The request being served, for callbacks that read headers, bind queries or stream. Valid only
  // while the callback runs.
  voq::internal::web::Call* GinCtx = nullptr;
  // The relative path the route was registered with, placeholders included.
  std::string RoutePath;
  std::uint8_t Method = 0;
  // The whole request body.
  std::string Body;
  Parameters Param;
  int ParamSize = 0;
  // Filled only when the URL carries at least one query key.
  ExtraParams Query;
  int QuerySize = 0;
};

// What a callback answers: status 0 writes nothing; an empty answer sends the status alone.
struct Reply {
  int Status = 0;
  Json Answer;
};

// The usual answer of a module route: {"message": text} with the status.
inline Reply Message(int status, std::string text) {
  return Reply{status, Resp{{"message", std::move(text)}}};
}

using CallbackFunc = std::function<Reply(RequestData& request)>;

// Raised where a request cannot go on (a value of the wrong kind where a handler relies on one):
// the frame logs it as a route panic and the request ends without a reply of its own.
class RoutePanic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One registered route.
class RouteEntry {
 public:
  RouteEntry(std::string routePath, std::uint8_t method, CallbackFunc callbackFunc)
      : routePath_(std::move(routePath)), method_(method), callbackFunc_(std::move(callbackFunc)) {}

  // Serves one request with the callback and writes its answer.
  void Route(voq::internal::web::Call& call) const;

  [[nodiscard]] const std::string& RoutePath() const { return routePath_; }
  [[nodiscard]] std::uint8_t Method() const { return method_; }

 private:
  std::string routePath_;
  std::uint8_t method_;
  CallbackFunc callbackFunc_;
};

class CoreRouteBase {
 public:
  virtual ~CoreRouteBase() = default;
  virtual void SetEndpointHandler(std::uint8_t method, std::string_view path, CallbackFunc callback) = 0;
  virtual void SetRouteGroup(voq::internal::web::Group group) = 0;
  // The largest request body of the routes registered afterwards; a bigger one is answered 413
  // before it is read. Routes start with a bound that fits a value (web::kSmallBody).
  virtual void SetBodyLimit(std::size_t /*bytes*/) {}
};

// A module's routes on its router group.
class CoreRoute final : public CoreRouteBase {
 public:
  using EndpointHandler = std::map<std::string, std::shared_ptr<const RouteEntry>>;

  // Registers the route on the group for the five method codes (any other code registers
  // nothing) and records it in the table under its route key, replacing an earlier entry.
  void SetEndpointHandler(std::uint8_t method, std::string_view path, CallbackFunc callback) override;
  void SetRouteGroup(voq::internal::web::Group group) override;
  void SetBodyLimit(std::size_t bytes) override;

  [[nodiscard]] const EndpointHandler& Handler() const { return handler_; }

 private:
  std::optional<voq::internal::web::Group> routeGroup_;
  std::size_t bodyLimit_ = voq::internal::web::kSmallBody;
  EndpointHandler handler_;
};

// What a module implements.
class CoreBase {
 public:
  virtual ~CoreBase() = default;
  // Registers the module's routes.
  virtual void Index(CoreRouteBase& route) = 0;
  // Hands the module the shared core Context.
  virtual void Init(core::Context& ctx) = 0;
  virtual Result<> Start() = 0;
  virtual void Stop() = 0;
};

// What the host drives.
class CoreFactory {
 public:
  virtual ~CoreFactory() = default;
  virtual void BindRouteEngine(voq::internal::web::Group group) = 0;
  [[nodiscard]] virtual std::string GetName() const = 0;
  virtual Result<> Start() = 0;
  virtual void Stop() = 0;
};

class CoreService final : public CoreFactory {
 public:
  CoreService(core::Context& ctx, std::string name, std::shared_ptr<CoreBase> core)
      : ctx_(ctx), name_(std::move(name)), core_(std::move(core)) {}

  // Init of the module, then its route group, then its routes.
  void BindRouteEngine(voq::internal::web::Group group) override;
  [[nodiscard]] std::string GetName() const override { return name_; }
  Result<> Start() override { return core_->Start(); }
  void Stop() override { core_->Stop(); }

  // The module's mailbox traffic over the core message context (the wait of SendnRecv is the
  // core's default of 5 s).
  Result<> SendMessage(std::string_view channel, core::Message value) {
    return ctx_.SendMessage(channel, std::move(value));
  }
  Result<core::Message> RecvMessage(std::string_view channel) { return ctx_.RecvMessage(channel); }
  Result<core::Message> SendnRecv(std::string_view own, std::string_view module, core::Message value) {
    return ctx_.SendnRecv(own, module, std::move(value));
  }

  [[nodiscard]] const CoreRoute& Route() const { return route_; }

 private:
  core::Context& ctx_;
  std::string name_;
  std::shared_ptr<CoreBase> core_;
  CoreRoute route_;
};

// Adds the module's mailbox (a channel under its name) to the core message context and wraps the
// module; its routes are not registered yet.
[[nodiscard]] std::unique_ptr<CoreService> CoreRegister(core::Context& ctx, std::string name,
                                                        std::shared_ptr<CoreBase> module);

}  // namespace voq::corvane::pellix::helper
