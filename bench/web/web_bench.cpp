// Requests per second for a small JSON route on a Unix socket: through the agent's router and
// server with the request log on (as the daemon runs it, each line to a file), beside the same
// reply from a bare Beast loop with no router, so the framework's own cost shows. Each server runs
// in a process of its own (this binary started again with --serve), so the closing lines give each
// server's own resident and proportional memory after the load, not the client's. The CPU per
// request beside the ratios counts the whole benchmark: the client process and the server's.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>  // Asio 1.74 needs it before its own headers under C++23.

#include "bench/support/process_stats.h"
#include "bench/support/report.h"
#include "bench/support/self_process.h"
#include "internal/plainlog/plainlog.h"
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

namespace support = voq::bench::support;

// The agent's stack: router with the recovery middleware, a realistic number of routes, and the
// envelope reply.
struct RouterServer {
  explicit RouterServer(std::string socket) : path(std::move(socket)) {
    auto router = std::make_shared<web::Router>();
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
  }
  std::string path;
  std::unique_ptr<web::Server> server;
};

// The same reply from a bare Beast loop: one thread per connection, no router, no middleware.
struct BareServer {
  explicit BareServer(std::string socket_path) : path(std::move(socket_path)), acceptor(io, Local::endpoint(path)) {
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
  std::string path;
  Local::acceptor acceptor;
  std::atomic<bool> stopping{false};
  std::thread accept_thread;
  std::mutex mutex;
  std::vector<std::thread> connections;
};

// A keep-alive client: one connection, one request at a time. The first thread also reports the
// server's CPU time per request, which the machine's other load disturbs less than the rate, and
// that of the whole benchmark (this process with every client thread, and the server's).
void RunClient(benchmark::State& state, const std::string& path, pid_t server) {
  const double cpu_before = state.thread_index() == 0 ? support::CpuSecondsOf(server) : 0;
  const support::ProcessCpu process_cpu({server});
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
  if (state.thread_index() == 0 && state.iterations() > 0) {
    const double requests = static_cast<double>(state.iterations()) * state.threads();
    // Only this thread sets the counter, so the sum over the threads is its value.
    state.counters["server_cpu_us_per_req"] = (support::CpuSecondsOf(server) - cpu_before) * 1e6 / requests;
    process_cpu.Report(state, static_cast<std::int64_t>(requests));
  }
}

// The sockets and processes of the two servers, set by main before any benchmark runs.
std::string router_socket;
std::string bare_socket;
pid_t router_pid = 0;
pid_t bare_pid = 0;

void BM_RouterJSON(benchmark::State& state) {
  RunClient(state, router_socket, router_pid);
}
void BM_BareBeastJSON(benchmark::State& state) {
  RunClient(state, bare_socket, bare_pid);
}

BENCHMARK(BM_RouterJSON)->UseRealTime();
BENCHMARK(BM_RouterJSON)->Threads(4)->UseRealTime();
BENCHMARK(BM_BareBeastJSON)->UseRealTime();
BENCHMARK(BM_BareBeastJSON)->Threads(4)->UseRealTime();

// The child's side: serves until the parent closes its input. The request log goes to a file
// without a time prefix, as the daemon writes it to its standard output.
int Serve(const std::string& kind, const std::string& socket, const std::string& log_file) {
  std::FILE* log = std::fopen(log_file.c_str(), "w");
  if (log == nullptr) return 1;
  voq::internal::plainlog::SetOutput(log, false);
  {
    std::unique_ptr<RouterServer> router;
    std::unique_ptr<BareServer> bare;
    if (kind == "router") {
      router = std::make_unique<RouterServer>(socket);
    } else {
      bare = std::make_unique<BareServer>(socket);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    support::WaitForParentToClose();
  }
  voq::internal::plainlog::SetOutput(stderr, true);
  std::fclose(log);
  return 0;
}

void PrintServerMemory(const char* name, pid_t pid) {
  const auto memory = support::MemoryOf(pid);
  support::PrintFigure(std::string(name) + " resident memory after the runs", static_cast<double>(memory.rss_kb), "kB");
  support::PrintFigure(std::string(name) + " proportional memory after the runs", static_cast<double>(memory.pss_kb),
                       "kB");
  support::PrintFigure(std::string(name) + " peak resident memory", static_cast<double>(support::StatusKb("VmHWM:", pid)),
                       "kB");
  support::PrintFigure(std::string(name) + " threads after the runs", static_cast<double>(support::Threads(pid)), "");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--serve") return Serve(argv[2], argv[3], argv[4]);
  const std::string dir = TempDir();
  router_socket = dir + "/api.sock";
  bare_socket = dir + "/bare.sock";
  int status = 1;
  {
    support::SelfProcess router({"--serve", "router", router_socket, dir + "/request.log"});
    support::SelfProcess bare({"--serve", "bare", bare_socket, dir + "/bare.log"});
    router_pid = router.pid();
    bare_pid = bare.pid();
    if (router.ReadLine() == "ready" && bare.ReadLine() == "ready") {
      status = support::RunBenchmarks(argc, argv, [&](const support::Reporter& reporter) {
        reporter.Ratio("HTTP router with the request log on / bare Beast, 4 clients", "BM_RouterJSON/threads:4",
                       "BM_BareBeastJSON/threads:4", "items_per_second", support::Goal::AtLeast(0.9));
        reporter.Ratio("HTTP router with the request log on / bare Beast, 1 client", "BM_RouterJSON",
                       "BM_BareBeastJSON");
        reporter.Ratio("server CPU per request, router with the request log on / bare Beast, 4 clients",
                       "BM_RouterJSON/threads:4", "BM_BareBeastJSON/threads:4", "server_cpu_us_per_req");
        reporter.Figure("router server CPU per request, 4 clients", "BM_RouterJSON/threads:4", "server_cpu_us_per_req",
                        "us");
        reporter.Figure("bare Beast server CPU per request, 4 clients", "BM_BareBeastJSON/threads:4",
                        "server_cpu_us_per_req", "us");
        PrintServerMemory("router server", router.pid());
        PrintServerMemory("bare Beast server", bare.pid());
      });
    } else {
      std::fprintf(stderr, "the servers did not start\n");
    }
  }
  std::filesystem::remove_all(dir);
  return status;
}
