#pragma once
// One fake platform service: an HTTP server on TCP or Unix listeners whose every request is logged
// and answered from its scripted routes, else from the service's own behaviour (`fallback`). Later
// fakes add real routes (streams, forms) on router(); those are logged too.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "internal/web/web.h"
#include "testing/fakeplatform/scripted_routes.h"

namespace voq::testing::fakeplatform {

class ScriptedService {
 public:
  explicit ScriptedService(std::string name);
  // Stops the service. A subclass whose fallback uses its own members stops in its own destructor.
  virtual ~ScriptedService();
  ScriptedService(const ScriptedService&) = delete;
  ScriptedService& operator=(const ScriptedService&) = delete;

  // Port 0 takes a free port (see port()).
  [[nodiscard]] Result<> listen_tcp(const std::string& host, int port);
  // The socket file is made with mode 0666 and removed again by stop().
  [[nodiscard]] Result<> listen_unix(const std::string& path);
  void start();
  // Lets hanging answers go, waits (bounded) for requests in progress and closes the listeners.
  // Safe to call more than once.
  void stop();

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] int port() const { return port_; }
  // "host:port" of the TCP listener.
  [[nodiscard]] std::string address() const { return host_ + ":" + std::to_string(port_); }
  [[nodiscard]] const std::string& socket_path() const { return socket_path_; }

  ScriptedRoutes& routes() { return routes_; }
  internal::web::Router& router() { return *router_; }

  // Shortcuts to the scripted routes.
  void script(const std::string& method, const std::string& path, Answer answer) {
    routes_.script(method, path, std::move(answer));
  }
  [[nodiscard]] std::vector<LoggedRequest> requests() const { return routes_.requests(); }

  // Replies to the call with the request's scripted answer, else with fallback(); honours delays and
  // hangs. Routes added on router() may use it too.
  void answer(internal::web::Call& call);

  // What answers the requests that no script matches, in place of the 404, for a service without a
  // fallback of its own. Set it before start().
  void set_fallback(Responder responder) { fallback_ = std::move(responder); }

 protected:
  // The answer for a request that no script matches: the responder set_fallback gave, else 404
  // "404 page not found", unless overridden.
  virtual Answer fallback(const LoggedRequest& request);

 private:
  std::string name_;
  ScriptedRoutes routes_;
  std::shared_ptr<internal::web::Router> router_;
  std::unique_ptr<internal::web::Server> server_;
  std::string host_;
  int port_ = 0;
  std::string socket_path_;
  Responder fallback_;
  std::mutex stop_mutex_;
  bool stopped_ = false;
};

}  // namespace voq::testing::fakeplatform
