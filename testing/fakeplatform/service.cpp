/*
 * Ties a web server to scripted routes. The router's first handler logs each request and leaves
 * the ticket on the call, and requests without a route of their own go to answer(). That takes the
 * scripted answer or the fallback, waits as the answer asks, and then replies. Listeners are
 * opened first, then start() serves them, and stop() ends both the waits and the server.
 */
#include "testing/fakeplatform/service.h"

#include <chrono>

namespace voq::testing::fakeplatform {
namespace {

namespace web = internal::web;
constexpr const char* kTicket = "fakeplatform.ticket";

}  // namespace

ScriptedService::ScriptedService(std::string name) : name_(std::move(name)), router_(std::make_shared<web::Router>()) {
  router_->set_request_log(false);
  // Every request is logged first, whether a script, the fallback or a real route answers it.
  router_->use([this](web::Call& call) {
    const web::Request& request = call.request();
    const std::uint64_t ticket = routes_.record(LoggedRequest{.method = request.method,
                                                              .target = request.target,
                                                              .path = request.path,
                                                              .headers = request.headers,
                                                              .body = request.body});
    call.set(kTicket, ticket);
  });
  router_->no_route({[this](web::Call& call) { answer(call); }});
  server_ = std::make_unique<web::Server>(router_);
}

ScriptedService::~ScriptedService() {
  stop();
}

Result<> ScriptedService::listen_tcp(const std::string& host, int port) {
  if (auto listening = server_->listen_tcp(host, port); !listening) return listening;
  host_ = host;
  // Asked from the server because a host port of 0 is replaced by the one actually bound.
  port_ = server_->tcp_port();
  return {};
}

Result<> ScriptedService::listen_unix(const std::string& path) {
  if (auto listening = server_->listen_unix(path, 0666); !listening) return listening;
  socket_path_ = path;
  return {};
}

void ScriptedService::start() {
  server_->start();
}

void ScriptedService::stop() {
  // Held during the whole shutdown, so a second caller returns only once the first has finished.
  std::lock_guard lock(stop_mutex_);
  if (stopped_) return;
  stopped_ = true;
  // Must come before the shutdown: handlers waiting in hold() would otherwise keep their requests
  // in progress until the five seconds ran out.
  routes_.stop();
  (void)server_->shutdown(
      internal::task::Context::WithTimeout(internal::task::Context::Background(), std::chrono::seconds(5)));
}

void ScriptedService::answer(web::Call& call) {
  const web::Request& request = call.request();
  const LoggedRequest logged{.method = request.method,
                             .target = request.target,
                             .path = request.path,
                             .headers = request.headers,
                             .body = request.body};
  std::optional<Answer> scripted = routes_.answer_for(logged);
  // The fallback runs only when no script matched, and its answer's delay and hang are honoured in
  // the same way.
  const Answer reply = scripted ? std::move(*scripted) : fallback(logged);
  std::uint64_t ticket = 0;
  // any_cast needs the exact type stored by the logging handler and throws on another, so the two
  // must change together.
  if (const std::any* value = call.get(kTicket)) ticket = std::any_cast<std::uint64_t>(*value);
  if (!routes_.hold(reply, ticket)) {
    // The service stopped during the wait, so the prepared answer is dropped.
    call.status_only(503);
    return;
  }
  for (const auto& [name, value] : reply.headers) call.set_header(name, value);
  call.data(reply.status, reply.content_type, reply.body);
}

Answer ScriptedService::fallback(const LoggedRequest& request) {
  if (fallback_) return fallback_(request);
  return Answer::Text(404, "404 page not found");
}

}  // namespace voq::testing::fakeplatform
