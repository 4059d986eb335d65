#include <cctype>
#include <chrono>
#include <ctime>
#include <exception>
#include <stdexcept>

#include "internal/gofmt/gofmt.h"
#include "internal/plainlog/plainlog.h"
#include "internal/web/request_log.h"
#include "internal/web/web.h"

namespace voq::internal::web {
namespace detail {

struct Route {
  std::string method;
  std::string path;
  // The path split at "/" without the leading one; "/a/" gives {"a", ""}, "/" gives {}.
  std::vector<std::string> segments;
  // The names of the route's parameters (":name" and "*name") with the index of their segment.
  std::vector<std::pair<std::size_t, std::string>> params;
  std::vector<Handler> handlers;
  std::optional<std::size_t> body_limit;
};

// The routes of one method as a tree of path segments. A request walks it one segment at a time,
// trying the static child first, then the parameter child, then a catch-all: the first route found
// that way is the one whose segments rank best (static before parameter before catch-all, from the
// first segment on), and of routes of the same shape the one registered first.
struct RouteNode {
  std::map<std::string, std::unique_ptr<RouteNode>, std::less<>> statics;
  // Every ":name" segment at this depth, whatever its name: the name belongs to the route.
  std::unique_ptr<RouteNode> param;
  // The first route that ends here, and the first with a catch-all here.
  const Route* route = nullptr;
  const Route* catch_all = nullptr;
};

struct RouteTable {
  std::vector<Handler> global;
  std::vector<Handler> no_route;
  std::map<std::string, std::vector<std::shared_ptr<const Route>>, std::less<>> by_method;
  // Built from by_method whenever a method's routes change; shared by the copies of the table,
  // which hold the same routes.
  std::map<std::string, std::shared_ptr<const RouteNode>, std::less<>> trees;
};

}  // namespace detail

namespace {

using detail::Route;
using detail::RouteNode;
using detail::RouteTable;

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.empty() || path == "/") return parts;
  if (path.front() == '/') path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// Cleans a path the way path.Join does (no empty or "." segments, ".." resolved), keeping a
// trailing slash that the joined part asked for.
std::string JoinPaths(std::string_view absolute, std::string_view relative) {
  if (relative.empty()) return std::string(absolute);
  std::vector<std::string_view> kept;
  for (std::string_view part : {absolute, relative}) {
    for (std::string_view segment : SplitPath(part)) {
      if (segment.empty() || segment == ".") continue;
      if (segment == "..") {
        if (!kept.empty()) kept.pop_back();
        continue;
      }
      kept.push_back(segment);
    }
  }
  std::string joined;
  for (auto segment : kept) joined.append("/").append(segment);
  if (joined.empty()) joined.push_back('/');
  if (relative.back() == '/' && joined.back() != '/') joined.push_back('/');
  return joined;
}

std::shared_ptr<const RouteNode> BuildTree(const std::vector<std::shared_ptr<const Route>>& routes) {
  auto root = std::make_shared<RouteNode>();
  for (const auto& route : routes) {
    RouteNode* node = root.get();
    bool ended = false;
    for (const std::string& segment : route->segments) {
      if (segment.starts_with('*')) {
        if (node->catch_all == nullptr) node->catch_all = route.get();
        ended = true;
        break;
      }
      std::unique_ptr<RouteNode>* child = nullptr;
      if (segment.starts_with(':')) {
        child = &node->param;
      } else {
        child = &node->statics[segment];
      }
      if (!*child) *child = std::make_unique<RouteNode>();
      node = child->get();
    }
    if (!ended && node->route == nullptr) node->route = route.get();
  }
  return root;
}

// The path still to match: the text after the consumed segments, and whether a segment is left
// ("/" and "" have none; "/a/" has "a" and then an empty one).
struct PathRest {
  std::string_view text;
  bool more = false;

  static PathRest Of(std::string_view path) {
    if (path.empty() || path == "/") return {};
    if (path.front() == '/') path.remove_prefix(1);
    return {path, true};
  }
  [[nodiscard]] std::string_view Segment() const { return text.substr(0, text.find('/')); }
  [[nodiscard]] PathRest Next() const {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return {};
    return {text.substr(slash + 1), true};
  }
};

const Route* FindIn(const RouteNode& node, PathRest rest) {
  if (!rest.more) return node.route;
  const std::string_view segment = rest.Segment();
  if (const auto found = node.statics.find(segment); found != node.statics.end()) {
    if (const Route* route = FindIn(*found->second, rest.Next())) return route;
  }
  if (node.param && !segment.empty()) {
    if (const Route* route = FindIn(*node.param, rest.Next())) return route;
  }
  return node.catch_all;
}

const Route* FindRoute(const RouteTable& table, std::string_view method, std::string_view path) {
  const auto tree = table.trees.find(method);
  if (tree == table.trees.end()) return nullptr;
  return FindIn(*tree->second, PathRest::Of(path));
}

// The values of the route's parameters in path (which the route matches), into params.
void FillParams(const Route& route, std::string_view path, std::vector<std::pair<std::string, std::string>>& params) {
  params.clear();
  if (route.params.empty()) return;
  PathRest rest = PathRest::Of(path);
  std::size_t index = 0;
  for (const auto& [segment_index, name] : route.params) {
    for (; index < segment_index; ++index) rest = rest.Next();
    if (route.segments[segment_index].starts_with('*')) {
      // The catch-all's value is the rest of the path with its leading slash.
      params.emplace_back(name, std::string("/").append(rest.text));
      return;
    }
    params.emplace_back(name, std::string(rest.Segment()));
  }
}

std::string HTMLEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// A decoded path in its escaped form, for a path that no longer is the one received.
std::string EscapePath(std::string_view path) {
  static constexpr std::string_view kKept = "-_.~$&+,/:;=@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out;
}

// Where a request that missed only by a trailing slash is sent: its path as received, still
// escaped, with the slash added or taken away. Decoded text (a CR or LF above all) never goes into
// the header.
std::string TrailingSlashTarget(const Request& request) {
  std::string_view raw = std::string_view(request.target).substr(0, request.target.find('?'));
  std::string location;
  if (PathUnescape(raw) == request.path) {
    if (raw.ends_with('/')) {
      raw.remove_suffix(1);
    } else if (raw.size() >= 3 && EqualFold(raw.substr(raw.size() - 3), "%2F")) {
      raw.remove_suffix(3);
    } else {
      location.push_back('/');
    }
    location.insert(0, raw);
  } else {
    // A middleware rewrote the path before a re-dispatch.
    location =
        EscapePath(request.path.ends_with('/') ? std::string_view(request.path).substr(0, request.path.size() - 1)
                                               : std::string_view(request.path));
    if (!request.path.ends_with('/')) location.push_back('/');
  }
  if (!request.raw_query.empty()) location += "?" + request.raw_query;
  return location;
}

std::string ClientIP(const std::string& remote_address) {
  if (remote_address.empty() || remote_address == "@") return {};
  const auto colon = remote_address.rfind(':');
  if (colon == std::string::npos) return {};
  std::string host = remote_address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

std::string LogTime() {
  // Formatted once per second per thread: every request of that second shares the text.
  thread_local std::time_t formatted_at = -1;
  thread_local char buffer[32];
  const std::time_t now = std::time(nullptr);
  if (now != formatted_at) {
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(buffer, sizeof(buffer), "%Y/%m/%d - %H:%M:%S", &local);
    formatted_at = now;
  }
  return buffer;
}

void LogRequest(const Call& call, const std::string& method, const std::string& path,
                std::chrono::steady_clock::duration latency) {
  if (latency > std::chrono::minutes(1)) latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
  QueueRequestLogLine(gofmt::Sprintf("[GIN] %s | %3d | %13v | %15s | %-7s  %q", LogTime(), call.status(),
                                     gofmt::Duration(latency), ClientIP(call.request().remote_address), method, path));
}

}  // namespace

// ---- Group ----

Group::Group(Router* router, std::string prefix, std::vector<Handler> middleware, std::optional<std::size_t> body_limit)
    : router_(router), prefix_(std::move(prefix)), middleware_(std::move(middleware)), body_limit_(body_limit) {}

Group Group::group(std::string_view prefix) const {
  return Group(router_, JoinPaths(prefix_, prefix), middleware_, body_limit_);
}

Group Group::with_body_limit(std::size_t bytes) const {
  return Group(router_, prefix_, middleware_, bytes);
}

void Group::use(Handler middleware) {
  middleware_.push_back(std::move(middleware));
}

void Group::handle(std::string method, std::string_view path, std::vector<Handler> handlers) {
  std::vector<Handler> chain = middleware_;
  for (auto& handler : handlers) chain.push_back(std::move(handler));
  router_->handle(std::move(method), JoinPaths(prefix_, path), std::move(chain), body_limit_);
}

// ---- Router ----

Router::Router() : table_(std::make_shared<const RouteTable>()) {}
Router::~Router() = default;

std::shared_ptr<const RouteTable> Router::snapshot() const {
  std::lock_guard lock(mutex_);
  return table_;
}

template <class Edit>
void Router::edit(Edit&& edit_fn) {
  std::lock_guard lock(mutex_);
  auto copy = std::make_shared<RouteTable>(*table_);
  edit_fn(*copy);
  table_ = std::move(copy);
}

void Router::use(Handler middleware) {
  edit([&](RouteTable& table) { table.global.push_back(std::move(middleware)); });
}

Group Router::group(std::string_view prefix) {
  return Group(this, JoinPaths("/", prefix), {});
}

void Router::no_route(std::vector<Handler> handlers) {
  edit([&](RouteTable& table) { table.no_route = std::move(handlers); });
}

void Router::handle(std::string method, std::string_view path, std::vector<Handler> handlers,
                    std::optional<std::size_t> body_limit) {
  if (method.empty()) throw std::invalid_argument("HTTP method can not be empty");
  if (path.empty() || path.front() != '/') throw std::invalid_argument("path must begin with '/'");
  if (handlers.empty()) throw std::invalid_argument("there must be at least one handler");
  auto route = std::make_shared<Route>();
  route->method = method;
  route->path = std::string(path);
  for (auto segment : SplitPath(path)) route->segments.emplace_back(segment);
  for (std::size_t i = 0; i < route->segments.size(); ++i) {
    const auto& segment = route->segments[i];
    if ((segment.starts_with(':') || segment.starts_with('*')) && segment.size() == 1) {
      throw std::invalid_argument("wildcards must be named with a non-empty name in path '" + route->path + "'");
    }
    if (segment.starts_with('*') && i + 1 != route->segments.size()) {
      throw std::invalid_argument("catch-all routes are only allowed at the end of the path in path '" + route->path +
                                  "'");
    }
  }
  for (std::size_t i = 0; i < route->segments.size(); ++i) {
    const auto& segment = route->segments[i];
    if (segment.starts_with(':') || segment.starts_with('*')) route->params.emplace_back(i, segment.substr(1));
  }
  route->handlers = std::move(handlers);
  route->body_limit = body_limit;
  edit([&](RouteTable& table) {
    auto& routes = table.by_method[method];
    for (const auto& existing : routes) {
      if (existing->path == route->path) {
        throw std::invalid_argument("handlers are already registered for path '" + route->path + "'");
      }
    }
    routes.push_back(std::move(route));
    table.trees[method] = BuildTree(routes);
  });
}

Router::BodyUse Router::body_use(std::string_view method, std::string_view path) const {
  const auto table = snapshot();
  const Route* route = FindRoute(*table, method, path);
  if (route == nullptr) return {.read = !table->no_route.empty(), .limit = std::nullopt};
  return {.read = true, .limit = route->body_limit};
}

void Router::dispatch(Call& call) {
  auto table = snapshot();
  const Request& request = call.request_;
  const Route* route = FindRoute(*table, request.method, request.path);
  call.chain_.clear();
  call.index_ = -1;
  for (const auto& handler : table->global) call.chain_.push_back(&handler);
  if (route != nullptr) {
    // The server held the body to the bound of the route the request first reached; one
    // re-dispatched to a route that takes less meets that route's bound too.
    if (route->body_limit && request.body.size() > *route->body_limit) {
      call.table_ = std::move(table);
      call.params_.clear();
      call.text(413, "413 Request Entity Too Large");
      return;
    }
    FillParams(*route, request.path, call.params_);
    for (const auto& handler : route->handlers) call.chain_.push_back(&handler);
    // The call keeps the table, and with it the route's handlers, alive while it runs them.
    call.table_ = std::move(table);
    call.next();
    return;
  }
  call.table_ = table;
  call.params_.clear();
  // A route that differs only by a trailing slash gets a redirect to it.
  if (request.method != "CONNECT" && request.path != "/") {
    std::string other =
        request.path.ends_with('/') ? request.path.substr(0, request.path.size() - 1) : request.path + "/";
    if (FindRoute(*table, request.method, other) != nullptr) {
      const int code = request.method == "GET" ? 301 : 307;
      const std::string location = TrailingSlashTarget(request);
      call.set_header("Location", location);
      if (request.method == "GET" || request.method == "HEAD") {
        call.data(code, "text/html; charset=utf-8",
                  "<a href=\"" + HTMLEscape(location) + "\">Moved Permanently</a>.\n\n");
      } else {
        call.status_only(code);
      }
      return;
    }
  }
  for (const auto& handler : table->no_route) call.chain_.push_back(&handler);
  call.status_ = 404;
  call.next();
  if (!call.replied_ && call.status_ == 404) call.text(404, "404 page not found");
}

void Router::serve(Call& call) {
  const auto started = std::chrono::steady_clock::now();
  // The log names the request as it came in, before any middleware rewrote it.
  const bool logged = request_log();
  std::string method;
  std::string path;
  if (logged) {
    method = call.request_.method;
    path = call.request_.path;
    if (!call.request_.raw_query.empty()) path.append("?").append(call.request_.raw_query);
  }
  try {
    dispatch(call);
  } catch (...) {
    // Last line of defence: a handler that raised past every middleware must not end the server.
    std::string what = "unknown exception";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    plainlog::Print("[Recovery] " + LogTime() + " panic recovered:\n" + what + "\n\x1b[0m");
    if (!call.replied_) {
      call.status_ = 500;
      call.replied_ = true;
    }
  }
  if (logged) LogRequest(call, method, path, std::chrono::steady_clock::now() - started);
}

void Router::handle_call(Call& call) {
  // The caller's chain position and parameters come back however the inner dispatch ends, so
  // that its own middleware (recovery above all) sees a consistent call.
  struct Restore {
    Call& call;
    std::shared_ptr<const RouteTable> table = call.table_;
    std::vector<const Handler*> chain = std::move(call.chain_);
    std::vector<std::pair<std::string, std::string>> params = std::move(call.params_);
    std::ptrdiff_t index = call.index_;
    ~Restore() {
      call.table_ = std::move(table);
      call.chain_ = std::move(chain);
      call.params_ = std::move(params);
      call.index_ = index;
    }
  } restore{call};
  dispatch(call);
}

}  // namespace voq::internal::web
