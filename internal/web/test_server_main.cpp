// A bare server for tests that must run it in a process of its own (under a task limit, say):
//   web_test_server SOCKET MAX_CONNECTIONS
// GET /ping answers "pong". It prints "serving" once it listens and "stopped" after SIGTERM has
// stopped it, then exits 0.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/plainlog/plainlog.h"
#include "internal/web/web.h"

int main(int argc, char** argv) {
  using namespace voq::internal;
  if (argc != 3) {
    std::fprintf(stderr, "usage: web_test_server SOCKET MAX_CONNECTIONS\n");
    return 2;
  }
  // Blocked before any thread starts, so that every thread leaves SIGTERM to sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  plainlog::SetOutput(stdout, false);

  auto router = std::make_shared<web::Router>();
  router->set_request_log(false);
  router->GET("/ping", [](web::Call& call) { call.text(200, "pong"); });
  web::Server server(router);
  server.set_max_connections(std::strtoul(argv[2], nullptr, 10));
  if (auto listening = server.listen_unix(argv[1], 0700); !listening) {
    std::fprintf(stderr, "%s\n", listening.error().message().c_str());
    return 1;
  }
  server.start();
  plainlog::Print("serving");
  int signal = 0;
  sigwait(&signals, &signal);
  auto stopped = server.shutdown(task::Context::WithTimeout(task::Context::Background(), std::chrono::seconds(10)));
  plainlog::Print(stopped ? "stopped" : "stop forced: " + stopped.error().message());
  return stopped ? 0 : 1;
}
