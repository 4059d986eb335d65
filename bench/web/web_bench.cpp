// Requests per second for a small JSON route on a Unix socket: through the agent's router and
// server, beside the same reply from a bare Beast loop with no router, so the framework's own
// cost shows. Peak resident memory is reported as a counter (kilobytes).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>  // Asio 1.74 needs it before its own headers under C++23.

#include "internal/server/server.h"
#include "internal/web/web.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using Local = asio::local::stream_protocol;
using namespace voq::internal;

std::string TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "web-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

long PeakRssKb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The agent's stack: router with the recovery middleware, a realistic number of routes, and the
// envelope reply.
struct RouterServer {
  RouterServer() : dir(TempDir()), path(dir + "/api.sock") {
    auto router = std::make_shared<web::Router>();
    router->set_request_log(false);
    router->use(server::Recovery());
    auto group = router->group("/api/v1/remotectl");
    for (int i = 0; i < 40; ++i) {
      group.GET("/plugins/p" + std::to_string(i) + "/:id", [](web::Call& call) { call.status_only(200); });
    }
    group.GET("/connections/:id/state", [](web::Call& call) {
      server::ReplyData(call, 200, {{"id", call.param("id")}, {"status", true}});
    });
    server = std::make_unique<web::Server>(router);
    if (!server->listen_unix(path, 0700)) std::abort();
    server->start();
  }
  ~RouterServer() {
    (void)server->shutdown(task::Context::WithTimeout(task::Context::Background(), std::chrono::seconds(5)));
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::string path;
  std::unique_ptr<web::Server> server;
};

// The same reply from a bare Beast loop: one thread per connection, no router, no middleware.
struct BareServer {
  BareServer() : dir(TempDir()), path(dir + "/bare.sock"), acceptor(io, Local::endpoint(path)) {
    accept_thread = std::thread([this] {
      for (;;) {
        Local::socket socket(io);
        beast::error_code ec;
        acceptor.accept(socket, ec);
        if (ec || stopping) return;
        std::lock_guard lock(mutex);
        connections.emplace_back([s = std::move(socket)]() mutable { Serve(s); });
      }
    });
  }
  ~BareServer() {
    stopping = true;
    {
      // Wake the accept with one last connection.
      Local::socket poke(io);
      beast::error_code ec;
      poke.connect(Local::endpoint(path), ec);
      accept_thread.join();
    }
    std::lock_guard lock(mutex);
    for (auto& t : connections) t.join();
    std::filesystem::remove_all(dir);
  }
  static void Serve(Local::socket& socket) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      beast::error_code ec;
      http::read(socket, buffer, request, ec);
      if (ec) return;
      http::response<http::string_body> response{http::status::ok, 11};
      response.set(http::field::content_type, "application/json; charset=utf-8");
      response.body() = R"({"data":{"id":"voq-1","status":true}})";
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      http::write(socket, response, ec);
      if (ec || !request.keep_alive()) return;
    }
  }
  asio::io_context io;
  std::string dir;
  std::string path;
  Local::acceptor acceptor;
  std::atomic<bool> stopping{false};
  std::thread accept_thread;
  std::mutex mutex;
  std::vector<std::thread> connections;
};

// A keep-alive client: one connection, one request at a time.
void RunClient(benchmark::State& state, const std::string& path) {
  asio::io_context io;
  Local::socket socket(io);
  socket.connect(Local::endpoint(path));
  beast::flat_buffer buffer;
  http::request<http::empty_body> request{http::verb::get, "/api/v1/remotectl/connections/voq-1/state", 11};
  request.set(http::field::host, "unix");
  for (auto _ : state) {
    http::write(socket, request);
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    if (response.result_int() != 200) {
      state.SkipWithError("unexpected status");
      break;
    }
    benchmark::DoNotOptimize(response.body().data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["peak_rss_kb"] = static_cast<double>(PeakRssKb());
}

RouterServer& SharedRouterServer() {
  static RouterServer server;
  return server;
}
BareServer& SharedBareServer() {
  static BareServer server;
  return server;
}

void BM_RouterJSON(benchmark::State& state) {
  RunClient(state, SharedRouterServer().path);
}
void BM_BareBeastJSON(benchmark::State& state) {
  RunClient(state, SharedBareServer().path);
}

BENCHMARK(BM_RouterJSON)->UseRealTime();
BENCHMARK(BM_RouterJSON)->Threads(4)->UseRealTime();
BENCHMARK(BM_BareBeastJSON)->UseRealTime();
BENCHMARK(BM_BareBeastJSON)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
