#pragma once
// The HTTP server framework of the agent's local APIs: a router with groups, path parameters and
// middleware, JSON and text replies, chunked streams and server-sent events, WebSocket upgrades,
// and a server on Unix and TCP sockets with graceful shutdown. The wire work lives in the .cpp
// files; nothing here pulls in Boost.
#include <sys/types.h>

#include <any>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/text.h"
#include "internal/errors/error.h"
#include "internal/task/context.h"
#include "internal/web/multipart.h"

namespace voq::internal::web {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive ASCII comparison, as header names compare.
using base::EqualFold;
// Percent-decoding of a query component ('+' is a blank); nullopt on a broken escape.
std::optional<std::string> QueryUnescape(std::string_view text);
// Percent-decoding of a path ('+' stays); nullopt on a broken escape.
std::optional<std::string> PathUnescape(std::string_view text);

struct Request {
  std::string method;
  // Path and query exactly as received in the request line.
  std::string target;
  // Decoded path without the query; routes match against it.
  std::string path;
  std::string raw_query;
  // HTTP version as 10 or 11.
  int version = 11;
  Headers headers;
  std::string body;
  // "ip:port" for TCP peers, "@" for Unix socket peers.
  std::string remote_address;

  // First value of the header, compared case-insensitively; empty when absent.
  [[nodiscard]] std::string header(std::string_view name) const;
  [[nodiscard]] bool has_header(std::string_view name) const;
  // First value of the query parameter, URL-decoded; nullopt when absent.
  [[nodiscard]] std::optional<std::string> query(std::string_view name) const;
  // Every value of every query parameter, in order.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> query_pairs() const;
  // Replaces every value of the header by one.
  void set_header(std::string_view name, std::string value);
  void del_header(std::string_view name);
};

// The server side of an upgraded connection. One thread may read while another writes.
// Use it only while the handler that upgraded runs; the connection ends with that handler.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next text or binary message; an error once the peer closed or the connection broke.
  virtual Result<std::string> read() = 0;
  virtual Result<> write_text(std::string_view text) = 0;
  virtual Result<> write_binary(std::string_view data) = 0;
  // Sends a normal close and waits (bounded) for the peer's answer; later reads fail.
  virtual void close() = 0;
};

class Call;
using Handler = std::function<void(Call&)>;

namespace detail {
// What a Call needs from the connection it belongs to. The server implements it; tests may
// implement it to drive a router without sockets.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Sends the status line and headers of a chunked reply at once.
  virtual bool begin_stream(int status, const Headers& headers) = 0;
  // Sends one chunk at once; false once the client is gone.
  virtual bool write_chunk(std::string_view data) = 0;
  // Hands the connection over to a WebSocket; nullptr when the handshake failed.
  virtual std::unique_ptr<WebSocket> upgrade(Call& call) = 0;
  // Starts watching for the client to go away; the call's context ends when it does.
  virtual void watch_client(const task::ContextPtr& call_context) = 0;
};
struct RouteTable;
}  // namespace detail

// One HTTP exchange being handled: the request, the path parameters, the values that middleware
// passes along, and the reply being built. Replies are buffered and sent when the handler chain
// has returned, except streams and WebSocket upgrades, which go out as they are written.
class Call {
 public:
  Call(Request request, detail::Exchange* exchange, task::ContextPtr parent_context);
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  Request& request() { return request_; }
  [[nodiscard]] const Request& request() const { return request_; }
  // A path parameter (":name" or "*name"); empty when the route has none of that name.
  [[nodiscard]] const std::string& param(std::string_view name) const;
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& params() const { return params_; }
  [[nodiscard]] std::optional<std::string> query(std::string_view name) const { return request_.query(name); }
  [[nodiscard]] std::string header(std::string_view name) const { return request_.header(name); }
  // The request's multipart/form-data form, read once on first use; file parts beyond
  // kMaxMultipartMemory in total go to temporary files. The form lives as long as the call.
  Result<const MultipartForm*> multipart_form();
  // Ends when the server is forced to stop or, once a stream has begun, when the client leaves.
  task::ContextPtr context();
  // From now on the context also ends when the client leaves before its reply: for a handler that
  // works long for one caller, whose work is wasted once nobody waits for it.
  void end_when_client_leaves();

  // Values passed between middleware and handlers.
  void set(std::string key, std::any value);
  [[nodiscard]] const std::any* get(const std::string& key) const;

  // Runs the rest of the handler chain (for middleware that acts after it).
  void next();
  // No later handler of the chain runs.
  void abort();
  [[nodiscard]] bool aborted() const;

  // Compact JSON with sorted object keys and <, >, & escaped as \u003c and so on.
  void json(int status, const nlohmann::json& value);
  // JSON text that is already serialised, sent as it is.
  void json_text(int status, std::string json);
  void text(int status, std::string body);
  void data(int status, std::string content_type, std::string body);
  // A reply with no body (for example 200 with an empty body).
  void status_only(int status);
  // Drops a buffered reply (status back to 200, headers and body cleared) so that another can
  // take its place; no effect once a stream or upgrade has begun. Error middleware uses it.
  void clear_reply();
  // Sets a reply header (replacing earlier values).
  void set_header(std::string_view name, std::string value);
  [[nodiscard]] const Headers& reply_headers() const { return reply_headers_; }
  [[nodiscard]] int status() const { return status_; }
  [[nodiscard]] bool replied() const { return replied_; }
  [[nodiscard]] const std::string& reply_body() const { return reply_body_; }

  // Streaming: the status line and headers go out at once, then each chunk as it is written.
  bool begin_stream(int status, std::string content_type);
  bool write_chunk(std::string_view data);
  // One server-sent event ("id:", "event:", "data:" lines and a blank line), flushed at once.
  // Sets the event-stream headers on first use. False once the client is gone.
  bool sse_event(std::string_view event, std::string_view data, std::string_view id = {});
  [[nodiscard]] bool streaming() const { return streaming_; }

  // Switches the connection to WebSocket; nullptr and a 400 reply when the request is no upgrade.
  std::unique_ptr<WebSocket> upgrade_websocket();
  [[nodiscard]] bool upgraded() const { return upgraded_; }

 private:
  friend class Router;
  void reply(int status, std::string_view content_type, std::string body);

  Request request_;
  detail::Exchange* exchange_;
  task::ContextPtr parent_context_;
  task::ContextPtr context_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::map<std::string, std::any, std::less<>> values_;
  std::unique_ptr<const MultipartForm> form_;

  // The chain being run; the route table that owns the handlers is kept alive by the call.
  std::shared_ptr<const detail::RouteTable> table_;
  std::vector<const Handler*> chain_;
  std::ptrdiff_t index_ = -1;

  int status_ = 200;
  bool replied_ = false;
  bool streaming_ = false;
  bool stream_broken_ = false;
  bool upgraded_ = false;
  Headers reply_headers_;
  std::string reply_body_;
};

// The per-method shorthands of the route tables: GET(path, handlers...) is
// handle("GET", path, {handlers...}), and so on.
template <class Table>
class MethodShorthands {
 public:
  template <class... H>
  void GET(std::string_view path, H&&... handlers) {
    static_cast<Table*>(this)->handle("GET", path, {Handler(std::forward<H>(handlers))...});
  }
  template <class... H>
  void POST(std::string_view path, H&&... handlers) {
    static_cast<Table*>(this)->handle("POST", path, {Handler(std::forward<H>(handlers))...});
  }
  template <class... H>
  void PUT(std::string_view path, H&&... handlers) {
    static_cast<Table*>(this)->handle("PUT", path, {Handler(std::forward<H>(handlers))...});
  }
  template <class... H>
  void DELETE(std::string_view path, H&&... handlers) {
    static_cast<Table*>(this)->handle("DELETE", path, {Handler(std::forward<H>(handlers))...});
  }
  template <class... H>
  void PATCH(std::string_view path, H&&... handlers) {
    static_cast<Table*>(this)->handle("PATCH", path, {Handler(std::forward<H>(handlers))...});
  }
};

class Router;
class Connection;

// Body bounds for route tables, by what a route takes: a command, a switch, a value or a handful
// of records; a settings document or a list of records (a twin setting, a list of message
// groups). A route that takes a file is bounded by what that file may hold plus its form
// (kFormOverhead): the whole body is in memory while the handler runs, so a generous general
// bound would let a few callers at once take the device's memory.
inline constexpr std::size_t kSmallBody = std::size_t{64} << 10;
inline constexpr std::size_t kDocumentBody = std::size_t{2} << 20;
// What a multipart form or a JSON envelope adds around the file it carries: boundaries, part
// heads and a few text values.
inline constexpr std::size_t kFormOverhead = std::size_t{64} << 10;

// Routes under a common prefix that share middleware and a body bound. Middleware added with
// use(), and a bound set with set_body_limit(), apply to routes of the group added afterwards, and
// to groups made from it afterwards.
class Group : public MethodShorthands<Group> {
 public:
  Group(Router* router, std::string prefix, std::vector<Handler> middleware,
        std::optional<std::size_t> body_limit = std::nullopt);

  Group group(std::string_view prefix) const;
  void use(Handler middleware);
  // The largest request body that the group's routes read; a bigger one is answered 413 before
  // any of it reaches a handler. Without one, the server's own limit applies.
  void set_body_limit(std::size_t bytes) { body_limit_ = bytes; }
  // The same group with another body bound, for the one or two routes that take more or less
  // than the rest: group.with_body_limit(4 << 10).PUT("/test", handler).
  [[nodiscard]] Group with_body_limit(std::size_t bytes) const;
  void handle(std::string method, std::string_view path, std::vector<Handler> handlers);
  [[nodiscard]] const std::string& prefix() const { return prefix_; }

 private:
  Router* router_;
  std::string prefix_;
  std::vector<Handler> middleware_;
  std::optional<std::size_t> body_limit_;
};

// The route table. Routes and middleware may be added while requests are served: a request sees
// a route whole or not at all.
//
// Path syntax: "/a/:id/b" (":name" matches one segment), "/files/*path" (catch-all, last segment;
// the value starts with "/"). Static segments win over parameters, parameters over catch-alls.
// A path that misses only by a trailing slash is redirected (301 for GET, 307 otherwise). A path
// that exists for another method only answers 404, like an unknown path.
//
// Every request first passes the framework's request log (one line per request through the plain
// log; see set_request_log) and its panic recovery (anything that escapes the chain is logged
// and answered 500 with an empty body), then the global middleware in the order of use().
class Router : public MethodShorthands<Router> {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Global middleware: applies to every route, also those added before or after it.
  void use(Handler middleware);
  Group group(std::string_view prefix);
  // Registering a method and path twice, or a malformed path, is a programming error:
  // std::invalid_argument, and the table stays as it was. `body_limit` bounds the request body
  // the route reads (see Group::set_body_limit); without one the server's own limit applies.
  void handle(std::string method, std::string_view path, std::vector<Handler> handlers,
              std::optional<std::size_t> body_limit = std::nullopt);
  // What the server learns of a request's body from its head: whether any handler reads it, and
  // the bound of the route that a request with this method and decoded path reaches.
  struct BodyUse {
    // False when no route serves the method and path and no handlers for unknown routes are set:
    // the answer (404, or a redirect to the path with or without its trailing slash) needs no body.
    bool read = false;
    // The route's own bound; nullopt when it has none (the server's own limit applies).
    std::optional<std::size_t> limit;
  };
  [[nodiscard]] BodyUse body_use(std::string_view method, std::string_view path) const;
  // Handlers for unknown routes (after the global middleware). Without them, or when they do not
  // reply, the answer is 404 "404 page not found".
  void no_route(std::vector<Handler> handlers);

  // Serves a call from the top: request log, recovery, global middleware, route.
  void serve(Call& call);
  // Dispatches the call's (possibly rewritten) method and path again through the global
  // middleware and the routes, within the same exchange. Afterwards the caller's own chain
  // position and path parameters are back, so an abort inside does not stop the caller's chain.
  // The reply built inside stays the call's reply. A body over the bound of the route it now
  // reaches is answered 413 instead.
  void handle_call(Call& call);

  // The request log is on by default; tests that do not look at it turn it off. Lines are written
  // in batches a moment after the request (see request_log.h).
  void set_request_log(bool on) { request_log_.store(on, std::memory_order_relaxed); }
  [[nodiscard]] bool request_log() const { return request_log_.load(std::memory_order_relaxed); }

 private:
  void dispatch(Call& call);
  std::shared_ptr<const detail::RouteTable> snapshot() const;
  template <class Edit>
  void edit(Edit&& edit_fn);

  // Writers copy the table and publish the copy; readers only take the pointer under the lock
  // (libstdc++ 12's atomic shared_ptr is no cheaper and trips the thread sanitizer).
  mutable std::mutex mutex_;
  std::shared_ptr<const detail::RouteTable> table_;
  std::atomic<bool> request_log_{true};
};

// Serves one router on any number of Unix and TCP listeners: one thread per connection (finished
// ones are joined when the next connection arrives, and all at shutdown), HTTP/1.1 keep-alive,
// "Expect: 100-continue". Malformed requests get 400; a head of more than 64 KiB or more than 100
// fields 431 (a chunked body's trailer fields count with those of its head), refused as soon as
// it passes either; bodies over the route's bound 413 (told by Content-Length before any of the
// body is read, or while a chunked body arrives), transfer codings other than one final chunked
// 501 (or 400), a request whose head and body do not arrive within the read time-out 408, and a
// body that does not arrive whole 400 {"data":"read request body failed, error: ..."}; the
// connection is then closed. Whatever goes wrong on one connection ends that connection only. A
// request that no route serves (see Router::body_use) is answered without reading its body; when
// one follows, the connection closes after the answer. Bodies share a budget across all
// connections (see set_body_budget).
// What Server::listen_unix does with an entry that stands at the socket's path.
enum class ExistingEntry {
  // The listen fails with "address already in use" and the entry stays: removing a stale socket
  // is the caller's decision.
  kRefuse,
  // The socket takes the path in one step (a rename), whatever stands there, except a folder: a
  // stale socket of an earlier run, or what another user of a shared folder put there, perhaps
  // right after the caller removed a stale one. It never leaves a moment in which the path is free
  // for someone else to take. For a root daemon's socket in a folder others may add entries to.
  kReplace,
};

// Runs in every listen_unix once the socket listens under its hidden name, right before it takes
// its path (for tests that put something at the path at that moment); an empty hook removes it.
void SetBeforeTakingPathHookForTesting(std::function<void(const std::string& path)> hook);

class Server {
 public:
  explicit Server(std::shared_ptr<Router> router);
  // Forces a shutdown when shutdown() was not called.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds a Unix socket whose file gets exactly `mode` (never wider during the bind). The socket
  // listens under a hidden name of its own beside the path and takes the path only then, with its
  // mode already set. What `existing` says decides about an entry that stands at the path then.
  [[nodiscard]] Result<> listen_unix(const std::string& path, mode_t mode,
                                     ExistingEntry existing = ExistingEntry::kRefuse);
  // Binds host:port; port 0 takes any free port (see tcp_port). An empty host means all addresses.
  [[nodiscard]] Result<> listen_tcp(const std::string& host, int port);
  // The port of the most recent TCP listener, or 0.
  [[nodiscard]] int tcp_port() const;
  // Largest request body accepted by a route without a bound of its own, and by the router's
  // handlers for unknown paths (default 1 MiB); bigger ones are answered 413.
  void set_body_limit(std::size_t bytes);
  // Most bytes of request bodies held at once across all connections (default 16 MiB). A body
  // takes its share before any of it is read (its Content-Length, or its route's bound when it
  // comes in chunks, less what it did not need once read) and gives it back when its request is
  // done. A body of up to kSmallBody never waits: the connection limit bounds those, and a
  // handler's own request to this server must not wait behind the uploads that wait for it. A
  // larger one waits unread, in order of arrival, for room (a client that asked to be told to go
  // on is told only then), or until no other large body is held when it alone is bigger than the
  // budget. It waits no longer than its read time-out, counted from the request's first byte; a
  // wait that ends without room (that time-out, the connection limit making room, a shutdown) is
  // answered 503. Once it has its share, the body has a read time-out of its own, and keeps its
  // share only while it arrives at least at the pace that brings all of it within that time-out
  // (evenly, after a second's grace) or while no other body waits for room: one that falls behind
  // while others wait is answered 408, and the next in line goes.
  void set_body_budget(std::size_t bytes);
  // How long a request's head and body may take to arrive, counted from its first byte, or for a
  // body that waited for its share of the body budget from the end of that wait (default 20 s). A request still
  // incomplete then is answered 408 and its connection closed. It bounds only the reading of a request: a connection
  // waiting between requests, and a reply or stream being served, are not timed.
  void set_read_timeout(std::chrono::milliseconds timeout);
  // Most connections served at once, each on a thread (default 256); a connection serving a
  // stream or a WebSocket does not count (see set_max_streams). Past it room is made by closing
  // the connection that has waited longest for its next request with nothing of it received (a
  // server may close a connection between requests at any time); failing that, the one whose
  // request has been arriving longest, once it has taken a second (a local client sends a request
  // in far less; one that has not is stalled, and would be closed by the read time-out anyway),
  // answered 503. A request whose head and body have arrived is never cut off. Otherwise new
  // connections stay in the listen backlog until one ends; a connection whose client has gone
  // frees its place at once. A connection whose thread cannot start is refused and logged.
  void set_max_connections(std::size_t count);
  // Most streams and WebSockets served at once (default 256). They keep their connections as long
  // as their handlers run, outside the connection limit, so that open streams never lock out
  // ordinary callers; a handler that begins one more is refused: its client gets 503 and the
  // stream reports a gone client.
  void set_max_streams(std::size_t count);

  // Starts accepting on every listener, on threads owned by the server. Listeners added later
  // start at once.
  void start();
  // Stops accepting (removing the Unix socket files it made), closes idle connections and waits
  // for requests in progress until ctx ends; then ends every call's context, closes the remaining
  // connections and joins every thread. Returns ctx's error when it had to force.
  Result<> shutdown(const task::ContextPtr& ctx);

  // Connections currently open, streams included (for tests and monitoring).
  [[nodiscard]] std::size_t open_connections() const;
  // Streams and WebSockets currently served (for tests and monitoring).
  [[nodiscard]] std::size_t open_streams() const;
  // Bytes of the body budget held now, and bodies waiting for their share (for tests and
  // monitoring).
  [[nodiscard]] std::size_t bodies_held() const;
  [[nodiscard]] std::size_t bodies_waiting() const;

 private:
  friend class Connection;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace voq::internal::web
