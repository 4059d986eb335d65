/*
 * Checks the module frame through real HTTP requests and the host's start and stop order without a
 * server. The fixture serves a TestModule on a Unix socket in a temporary folder, with
 * GracefullyServe blocking on its own thread while the test thread sends requests. Cancelling the
 * fixture's context is what ends that thread, and it has to be joined before its result is read or
 * the folder is removed.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "corvane/pellix/helper/module_host.h"
#include "internal/web/test_client.h"
#include "testing/support/support.h"

namespace voq::corvane::pellix::helper {
namespace {

namespace task = voq::internal::task;
namespace web = voq::internal::web;
using voq::testing::support::Eventually;

struct Route {
  std::uint8_t method;
  std::string path;
  CallbackFunc callback;
};

// A module whose routes and start outcome the test decides; it records what the frame did to it.
class TestModule : public CoreBase {
 public:
  // By default the module has no routes and its Start succeeds.
  explicit TestModule(std::vector<Route> routes = {}, Result<> start = {})
      : routes_(std::move(routes)), start_(std::move(start)) {}

  void Index(CoreRouteBase& route) override {
    // ctx is set only by Init, so a non-null value here proves that Init ran before Index.
    indexedAfterInit = ctx != nullptr;
    for (const auto& r : routes_) route.SetEndpointHandler(r.method, r.path, r.callback);
  }
  void Init(core::Context& context) override { ctx = &context; }
  Result<> Start() override {
    started = true;
    return start_;
  }
  void Stop() override { stopped = true; }

  core::Context* ctx = nullptr;
  bool indexedAfterInit = false;
  bool started = false;
  bool stopped = false;

 private:
  std::vector<Route> routes_;
  Result<> start_;
};

Reply Answer(int status, Json answer) {
  return Reply{status, std::move(answer)};
}

class ModuleFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string,
    // and it holds the real folder name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "pellix-frame-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    socket_ = folder_ + "/hub.sock";
  }
  void TearDown() override {
    // The serving thread uses the host and the socket, so it is joined before the folder goes.
    // Destroying a std::thread that is still joinable would also terminate the test program.
    StopServing();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Builds a host with the module registered and serves it on the socket.
  void Serve(std::shared_ptr<CoreBase> module) {
    host_ = ModuleHost::BuildWithRouter(std::make_shared<web::Router>(), "/api/v1", ctx_);
    host_->Register("test", std::move(module));
    // served_ is written on this thread; read it only after StopServing has joined.
    serving_ = std::thread([this] { served_ = host_->GracefullyServe(socket_, true); });
    // Tests for a socket rather than for mere existence, because one test leaves a regular file at
    // this path and an existence check would pass before the server had replaced it.
    ASSERT_TRUE(Eventually([&] { return std::filesystem::is_socket(socket_); }));
  }
  void StopServing() {
    // Ends the wait inside GracefullyServe. A test may call this itself before TearDown does: the
    // joinable check lets the second call pass.
    ctx_.Cancel();
    if (serving_.joinable()) serving_.join();
  }
  web::testing::Reply Request(std::string_view method, std::string_view path, std::string_view body = {}) {
    auto client = web::testing::Client::Unix(socket_);
    return client.request(method, path, body);
  }

  std::string folder_;
  std::string socket_;
  // Declared before host_, which keeps a reference to it: members are destroyed in reverse order,
  // so the context outlives the host.
  core::Context ctx_{task::Context::WithCancel(task::Context::Background())};
  std::unique_ptr<ModuleHost> host_;
  std::thread serving_;
  Result<> served_;
};

// Covers each way out of RouteEntry::Route, plus two method codes that never reach the router.
TEST_F(ModuleFrameTest, CallbackResultsBecomeReplies) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Serve(std::make_shared<TestModule>(std::vector<Route>{
      {MethodGet, "zero",
       [](RequestData&) {
         // Status 0 wins over the answer, so the client is expected to see the default 200 with
         // neither body nor content type.
         return Answer(0, Resp{{"ignored", 1}});
       }},
      {MethodGet, "bare", [](RequestData&) { return Answer(404, {}); }},
      {MethodGet, "json",
       [](RequestData&) {
         return Answer(200, Resp{{"a", 1}});
       }},
      {MethodPost, "text", [](RequestData&) { return Answer(201, "<a&b>"); }},
      {MethodDelete, "nobody",
       [](RequestData&) {
         // The answer is still encoded and handed over with its type; a 204 carries no body, so
         // the client sees only the header.
         return Answer(204, Resp{{"a", 1}});
       }},
      {MethodGet, "nan", [nan](RequestData&) { return Answer(200, nan); }},
      {MethodGet, "fault", [](RequestData&) -> Reply { throw std::runtime_error("boom"); }},
      {3, "three", [](RequestData&) { return Answer(200, 1); }},
      {32, "thirtytwo", [](RequestData&) { return Answer(200, 1); }},
  }));

  // The string answer is encoded as JSON too, so "<a&b>" arrives in quotes with its three special
  // characters escaped. Codes 3 and 32 are not among the five single-method codes, so their paths
  // get the router's own 404.
  const struct {
    std::string method;
    std::string path;
    long status;
    std::string body;
    std::string type;
  } cases[] = {
      {"GET", "/api/v1/zero", 200, "", ""},
      {"GET", "/api/v1/bare", 404, "", ""},
      {"GET", "/api/v1/json", 200, R"({"a":1})", "text/plain; charset=utf-8"},
      {"POST", "/api/v1/text", 201, R"("\u003ca\u0026b\u003e")", "text/plain; charset=utf-8"},
      {"DELETE", "/api/v1/nobody", 204, "", "text/plain; charset=utf-8"},
      {"GET", "/api/v1/nan", 200, "", ""},
      {"GET", "/api/v1/fault", 200, "", ""},
      {"GET", "/api/v1/three", 404, "404 page not found", "text/plain; charset=utf-8"},
      {"GET", "/api/v1/thirtytwo", 404, "404 page not found", "text/plain; charset=utf-8"},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    const auto reply = Request(c.method, c.path);
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.body, c.body) << c.path;
    EXPECT_EQ(reply.header("Content-Type"), c.type) << c.path;
  }
  // The NaN and the thrown fault look alike to the client, 200 with an empty body; only the log
  // shows which branch ran.
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("pellix route panic: boom"), std::string::npos) << log;
  EXPECT_NE(log.find("failed to parse response data json: unsupported value: NaN"), std::string::npos) << log;
}

TEST_F(ModuleFrameTest, RequestDataCarriesTheRouteParametersQueryAndBody) {
  // Kept in a variable because the flags it records are read after serving has begun.
  auto module = std::make_shared<TestModule>(std::vector<Route>{
      {MethodPut, "echo/:a/:b",
       [](RequestData& request) {
         Resp query;
         for (const auto& [key, values] : request.Query) query[key] = values;
         return Answer(200, Resp{{"route", request.RoutePath},
                                 {"method", static_cast<int>(request.Method)},
                                 {"params", request.Param},
                                 {"paramSize", request.ParamSize},
                                 {"query", query},
                                 {"querySize", request.QuerySize},
                                 {"body", request.Body},
                                 {"viaCall", request.GinCtx->header("X-Test")}});
       }},
      {MethodGet, "tags/list", [](RequestData&) { return Answer(200, 1); }},
  });
  Serve(module);
  auto client = web::testing::Client::Unix(socket_);
  // The escaped space has to arrive decoded in the parameter, the repeated k has to keep both
  // values in order, and "j=" has to count as a key with one empty value. That makes three pairs
  // but a querySize of 2. The route is reported as registered, without the "/api/v1" prefix.
  auto reply = client.request("PUT", "/api/v1/echo/x%20y/2?k=1&k=2&j=", "payload", {"X-Test: seen"});
  EXPECT_EQ(
      reply.body,
      R"({"body":"payload","method":4,"paramSize":2,"params":{"a":"x y","b":"2"},"query":{"j":[""],"k":["1","2"]},)"
      R"("querySize":2,"route":"echo/:a/:b","viaCall":"seen"})");
  // With no query string the map stays empty and the size stays at its initial 0.
  reply = client.request("PUT", "/api/v1/echo/a/b", "");
  EXPECT_NE(reply.body.find(R"("query":{},"querySize":0)"), std::string::npos) << reply.body;

  // The keys join the method word and the relative path with no separator, and the group's prefix
  // is not part of them.
  const auto& handler = host_->Services().front()->Route().Handler();
  EXPECT_TRUE(handler.contains("gettags/list"));
  EXPECT_TRUE(handler.contains("putecho/:a/:b"));
  EXPECT_TRUE(module->indexedAfterInit);
  // Compares addresses: the module has to receive the fixture's own context, not a copy or the
  // process-wide one.
  EXPECT_EQ(module->ctx, &ctx_);
}

TEST_F(ModuleFrameTest, TheSocketIsForRootAndItsGroupAndAStaleFileGoes) {
  { std::ofstream(socket_) << "stale"; }
  // The regular file written above occupies the socket's path, so serving succeeds only if
  // GracefullyServe removes it before binding.
  Serve(
      std::make_shared<TestModule>(std::vector<Route>{{MethodGet, "ok", [](RequestData&) { return Answer(200, 1); }}}));
  struct stat info {};
  ASSERT_EQ(::stat(socket_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The mask strips the file type bits from st_mode and leaves the permissions to compare.
  EXPECT_EQ(info.st_mode & 0777, 0660U);
  EXPECT_EQ(Request("GET", "/api/v1/ok").body, "1");
  // Joins the serving thread, which makes served_ readable and guarantees that the server's
  // shutdown has finished before the path is checked.
  StopServing();
  EXPECT_TRUE(served_);
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

// Drives the host directly, with no server and no thread, so every step happens in order on the
// test's own thread.
TEST(ModuleHostTest, StartStopsAtTheFirstFailingModuleAndStopCancelsFirst) {
  core::Context ctx(task::Context::WithCancel(task::Context::Background()));
  auto host = ModuleHost::BuildWithRouter(std::make_shared<web::Router>(), "/api/v1", ctx);
  auto first = std::make_shared<TestModule>();
  auto second = std::make_shared<TestModule>(std::vector<Route>{}, Fail("second refuses"));
  auto third = std::make_shared<TestModule>();
  host->Register("first", first);
  host->Register("second", second);
  host->Register("third", third);
  // Registering alone opens the mailbox under the module's name; Start has not run yet.
  EXPECT_TRUE(ctx.GetMessageReceiver("second").has_value());

  ::testing::internal::CaptureStderr();
  const auto started = host->Start();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "second refuses");
  EXPECT_TRUE(first->started);
  // The failing module was entered and then refused, while the third was never reached because
  // Start returns at the first error.
  EXPECT_TRUE(second->started);
  EXPECT_FALSE(third->started);
  EXPECT_NE(log.find("service:first started"), std::string::npos) << log;
  EXPECT_NE(log.find("service:second is starting"), std::string::npos) << log;
  // The "started" line is logged only after a successful Start, so the refusing module leaves just
  // its "is starting" line.
  EXPECT_EQ(log.find("service:second started"), std::string::npos) << log;

  host->Stop();
  EXPECT_TRUE(ctx.Done());
  // Stop goes through every registered module, including the third, which never started, so a
  // module's Stop has to cope with no earlier Start.
  EXPECT_TRUE(first->stopped && second->stopped && third->stopped);
  // Cancelling the context also closed the mailbox that was found above.
  EXPECT_FALSE(ctx.GetMessageReceiver("second").has_value());
}

}  // namespace
}  // namespace voq::corvane::pellix::helper
