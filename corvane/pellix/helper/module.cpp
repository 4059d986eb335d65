/*
 * Turns a module's callbacks into live routes and their results into HTTP replies. Registration
 * wraps each callback in an immutable RouteEntry shared by the router's lambda and the module's
 * table; at request time the entry copies the call into a RequestData, runs the callback and
 * writes the encoded answer. The group and the body limit are read at the moment a route is
 * registered, so both have to be set before the routes they are meant for.
 */
#include "corvane/pellix/helper/module.h"

#include <exception>
#include <stdexcept>

#include "corvane/pellix/core/log.h"

namespace voq::corvane::pellix::helper {
namespace {

namespace web = voq::internal::web;

constexpr std::string_view kReplyType = "text/plain; charset=utf-8";

std::string_view MethodName(std::uint8_t method) {
  switch (method) {
    case MethodGet:
      return "GET";
    case MethodPost:
      return "POST";
    case MethodPut:
      return "PUT";
    case MethodDelete:
      return "DELETE";
    case MethodPatch:
      return "PATCH";
    default:
      return {};
  }
}

RequestData Fill(web::Call& call, const std::string& routePath, std::uint8_t method) {
  RequestData request;
  request.GinCtx = &call;
  request.RoutePath = routePath;
  request.Method = method;
  for (const auto& [name, value] : call.params()) request.Param[name] = value;
  request.ParamSize = static_cast<int>(call.params().size());
  const auto pairs = call.request().query_pairs();
  if (!pairs.empty()) {
    for (const auto& [key, value] : pairs) request.Query[key].push_back(value);
    // Counts distinct keys, not pairs: "k=1&k=2&j=" has three pairs but gives a QuerySize of 2.
    request.QuerySize = static_cast<int>(request.Query.size());
  }
  // The server reads every body whole before a route runs (a body that does not arrive is
  // answered by the server itself), so there is no read failure left to report here.
  request.Body = call.request().body;
  return request;
}

}  // namespace

std::string_view MethodWord(std::uint8_t method) {
  switch (method) {
    case MethodGet:
      return "get";
    case MethodPost:
      return "post";
    case MethodPut:
      return "put";
    case MethodDelete:
      return "delete";
    case MethodPatch:
      return "patch";
    default:
      return {};
  }
}

std::string RouteKey(std::uint8_t method, std::string_view path) {
  std::string key(MethodWord(method));
  key += path;
  return key;
}

void RouteEntry::Route(web::Call& call) const {
  try {
    RequestData request = Fill(call, routePath_, method_);
    const Reply reply = callbackFunc_(request);
    // Tested before the answer, so a callback that returns status 0 with a non-null answer has
    // that answer dropped unencoded.
    if (reply.Status == 0) return;
    if (reply.Answer.is_null()) {
      call.status_only(reply.Status);
      return;
    }
    // Encoding finishes before anything is written to the call, so a value JSON cannot hold, such
    // as NaN, leaves the server's default reply untouched.
    auto encoded = Encode(reply.Answer);
    if (!encoded) {
      core::Log().Infof("failed to parse response data %s\n", encoded.error().message());
      return;
    }
    call.data(reply.Status, std::string(kReplyType), std::move(*encoded));
  } catch (const std::exception& fault) {
    core::Log().Infof("pellix route panic: %s", fault.what());
  } catch (...) {
    core::Log().Info("pellix route panic: unknown fault");
  }
}

void CoreRoute::SetEndpointHandler(std::uint8_t method, std::string_view path, CallbackFunc callback) {
  // Shared ownership keeps the entry alive for the router's lambda even after the table replaces
  // its own pointer.
  auto entry = std::make_shared<const RouteEntry>(std::string(path), method, std::move(callback));
  const std::string_view name = MethodName(method);
  // The name is empty unless the code is exactly one of the five: 3 (GET and POST together) skips
  // the router, yet still reaches the table below under the bare path, since MethodWord is empty
  // for it too.
  if (!name.empty() && routeGroup_) {
    try {
      routeGroup_->with_body_limit(bodyLimit_).handle(std::string(name), path,
                                                      {[entry](web::Call& call) { entry->Route(call); }});
    } catch (const std::invalid_argument& refused) {
      // A second registration of one method and path: the first stays on the router.
      core::Log().Errorf("route %s %s not added: %s", name, path, refused.what());
    }
  }
  handler_[RouteKey(method, path)] = std::move(entry);
}

void CoreRoute::SetRouteGroup(web::Group group) {
  routeGroup_ = std::move(group);
}

void CoreRoute::SetBodyLimit(std::size_t bytes) {
  bodyLimit_ = bytes;
}

void CoreService::BindRouteEngine(web::Group group) {
  core_->Init(ctx_);
  route_.SetRouteGroup(std::move(group));
  core_->Index(route_);
}

std::unique_ptr<CoreService> CoreRegister(core::Context& ctx, std::string name, std::shared_ptr<CoreBase> module) {
  // Comes first because the name is moved away on the next line.
  ctx.AddMessageListener(name);
  return std::make_unique<CoreService>(ctx, std::move(name), std::move(module));
}

}  // namespace voq::corvane::pellix::helper
