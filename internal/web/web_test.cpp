/*
 * Exercises the HTTP framework from outside: most tests put handlers on a router, serve it over a
 * Unix socket or loopback TCP and check what a client receives. Cases on the shared fixture find a
 * server already running and add their routes to it; the lifecycle cases build their own servers,
 * because binding and shutdown are what they test. The last cases need no server and drive a call
 * through a recording exchange or query a bare request. Tests that capture log lines redirect the
 * plain log, flush the queue, restore the output and only then read the capture.
 */
#include "internal/web/web.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/plainlog/plainlog.h"
#include "internal/web/request_log.h"
#include "internal/web/test_client.h"

namespace voq::internal::web {
namespace {

using testing::Client;
using namespace std::chrono_literals;

std::string MakeTempDir() {
  // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a writable
  // string; the result is copied out of that buffer before it goes away.
  std::string pattern = (std::filesystem::temp_directory_path() / "web-test-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

// A server on a fresh Unix socket and a TCP port, torn down after each test.
class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    socket_path_ = dir_ + "/api.sock";
    router_ = std::make_shared<Router>();
    // Request lines would only clutter the test output; RequestLogLine turns the log on again for
    // itself.
    router_->set_request_log(false);
    server_ = std::make_unique<Server>(router_);
    // 4 MiB lies between the two large bodies of KeepAliveLargeBodiesAndLimit: its 2 MiB body must
    // pass, which the default of 1 MiB would prevent, and its 5 MiB body must be refused.
    server_->set_body_limit(4 << 20);
    // A failed ASSERT in SetUp skips the test body, but TearDown still runs and removes the
    // folder.
    ASSERT_TRUE(server_->listen_unix(socket_path_, 0777));
    ASSERT_TRUE(server_->listen_tcp("127.0.0.1", 0));
    // Serving starts before any test has added a route, so the fixture's tests depend on the
    // router accepting routes while it runs.
    server_->start();
  }
  void TearDown() override {
    if (server_) {
      // The shutdown comes before the folder is removed because the socket file lives in it. A
      // handler that hangs for longer than ten seconds makes the shutdown return an error, which
      // fails the test.
      EXPECT_TRUE(server_->shutdown(task::Context::WithTimeout(task::Context::Background(), 10s)));
    }
    std::filesystem::remove_all(dir_);
  }
  // Each call makes a new client, so a test that wants to reuse one kept-alive connection has to
  // hold on to the object.
  Client unix_client() { return Client::Unix(socket_path_); }

  std::string dir_;
  std::string socket_path_;
  std::shared_ptr<Router> router_;
  std::unique_ptr<Server> server_;
};

Handler AppendTrace(std::string name) {
  // The handler never calls next(), yet the chain goes on to the handler after it; only abort()
  // stops it. With "a," already stored, the name "b" leaves "a,b,".
  return [name](Call& call) {
    std::string trace;
    // The pointer is null until the first handler of the chain has stored a trace. The value must
    // be stored as a std::string, or the any_cast throws.
    if (const auto* value = call.get("trace")) trace = std::any_cast<std::string>(*value);
    call.set("trace", trace + name + ",");
  };
}

std::string Trace(const Call& call) {
  const auto* value = call.get("trace");
  return value ? std::any_cast<std::string>(*value) : std::string();
}

TEST_F(WebTest, RoutesParamsQueryAndNotFound) {
  router_->GET("/ping", [](Call& call) { call.text(200, "pong"); });
  auto api = router_->group("/api/v1");
  api.GET("/items/:id",
          [](Call& call) { call.text(200, "item " + call.param("id") + " q=" + call.query("q").value_or("<none>")); });
  // Registered after "/items/:id" on purpose: the static segment has to win whatever the order.
  api.GET("/items/new", [](Call& call) { call.text(200, "new item"); });
  api.PUT("/items/:id/state",
          [](Call& call) { call.text(200, "state " + call.param("id") + " " + call.request().body); });
  api.GET("/files/*path", [](Call& call) { call.text(200, "file " + call.param("path")); });
  // The slash that ends the group's prefix and the one that starts the route's path merge, so the
  // route answers at "/api/v1/nested/x".
  api.group("/nested/").DELETE("/x", [](Call& call) { call.status_only(204); });

  struct Case {
    std::string method, path, body;
    long status;
    std::string reply;
  };
  // Some rows pin down less obvious rules. "a%2Fb" decodes to "a/b", which is one segment too many
  // for ":id", so it gets 404. Of "q=a%20b&q=c" the handler sees the first value, decoded.
  // "/files/" still reaches the catch-all, with the value "/".
  const std::vector<Case> cases = {
      {"GET", "/ping", "", 200, "pong"},
      {"GET", "/api/v1/items/7?q=a%20b&q=c", "", 200, "item 7 q=a b"},
      {"GET", "/api/v1/items/7", "", 200, "item 7 q=<none>"},
      {"GET", "/api/v1/items/new", "", 200, "new item"},
      {"GET", "/api/v1/items/a%2Fb", "", 404, "404 page not found"},
      {"PUT", "/api/v1/items/9/state", "on", 200, "state 9 on"},
      {"GET", "/api/v1/files/a/b.txt", "", 200, "file /a/b.txt"},
      {"GET", "/api/v1/files/", "", 200, "file /"},
      {"DELETE", "/api/v1/nested/x", "", 204, ""},
      {"GET", "/nope", "", 404, "404 page not found"},
      {"POST", "/ping", "", 404, "404 page not found"},
      {"GET", "/api/v1/items", "", 404, "404 page not found"},
      {"GET", "/ping/", "", 301, "<a href=\"/ping\">Moved Permanently</a>.\n\n"},
  };
  auto client = unix_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto reply = client.request(c.method, c.path, c.body);
    EXPECT_EQ(reply.error, "");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
  }
  auto not_found = client.get("/nope");
  EXPECT_EQ(not_found.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(client.get("/ping/").header("Location"), "/ping");
}

TEST_F(WebTest, BestRouteWinsSegmentBySegment) {
  // Registered in an order that puts the better routes last.
  router_->GET("/p/:a/:b", [](Call& call) { call.text(200, "a=" + call.param("a") + " b=" + call.param("b")); });
  // It has the shape of the route above up to the last segment but names the parameter
  // differently. The replies print the names, so they also show that values are filed under the
  // names of the route that won.
  router_->GET("/p/:x/end", [](Call& call) { call.text(200, "x=" + call.param("x") + " end"); });
  router_->GET("/p/*rest", [](Call& call) { call.text(200, "rest=" + call.param("rest")); });
  router_->GET("/p/fixed/:c", [](Call& call) { call.text(200, "fixed c=" + call.param("c")); });
  router_->GET("/q/:first", [](Call& call) { call.text(200, "first=" + call.param("first")); });
  // The same shape under another parameter name does not count as a duplicate, so this call does
  // not throw, but the route is never reached.
  router_->GET("/q/:second", [](Call& call) { call.text(200, "second=" + call.param("second")); });

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/p/1/end", "x=1 end"},          // a static third segment beats a parameter
      {"/p/1/2", "a=1 b=2"},            //
      {"/p/fixed/3", "fixed c=3"},      // a static second segment beats a parameter
      {"/p/fixed", "rest=/fixed"},      // only the catch-all takes two segments
      {"/p/fixed/3/4", "rest=/fixed/3/4"},  // both better branches fail deeper down
      {"/p/1/", "rest=/1/"},            // a parameter never matches an empty segment
      {"/q/v", "first=v"},              // of two routes of one shape, the first registered
  };
  auto client = unix_client();
  for (const auto& [path, reply] : cases) {
    SCOPED_TRACE(path);
    auto got = client.get(path);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, reply);
  }
}

TEST_F(WebTest, MiddlewareOrderAndAbort) {
  auto api = router_->group("/api");
  api.use(AppendTrace("group"));
  // The route takes the group's middleware as it stands at this moment, so "late-group" is missing
  // from its trace.
  api.GET("/trace", AppendTrace("route"), [](Call& call) { call.text(200, Trace(call)); });
  api.use(AppendTrace("late-group"));  // only for routes added after it
  api.GET("/late", [](Call& call) { call.text(200, Trace(call)); });
  // Global middleware reaches routes added before it, in the order of use().
  router_->use([](Call& call) {
    // Builds the tracing handler and runs it on the spot, so that the name is recorded before the
    // rest of the chain runs.
    AppendTrace("global1")(call);
    // Running the rest from inside this handler returns control here afterwards. The reply is
    // still buffered then, so a header can be added to it.
    call.next();
    call.set_header("X-After", "global1");
  });
  router_->use(AppendTrace("global2"));
  router_->use([](Call& call) {
    if (call.header("X-Deny") == "yes") {
      call.text(401, "denied");
      // Stops the group's and the route's handlers, but not the code after next() in the first
      // middleware; that is why the denied reply carries X-After as well.
      call.abort();
    }
  });

  auto client = unix_client();
  auto traced = client.get("/api/trace");
  EXPECT_EQ(traced.body, "global1,global2,group,route,");
  EXPECT_EQ(traced.header("X-After"), "global1");
  EXPECT_EQ(client.get("/api/late").body, "global1,global2,group,late-group,");
  auto denied = client.request("GET", "/api/trace", {}, {"X-Deny: yes"});
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.body, "denied");
  EXPECT_EQ(denied.header("X-After"), "global1");
}

TEST_F(WebTest, JsonRepliesOverUnixAndTcp) {
  router_->GET("/json", [](Call& call) {
    // nlohmann::json makes an object of a list of pairs that each begin with a string, while {1,
    // 2} becomes an array.
    call.json(200, {{"b", 1}, {"a", "<x&y>"}, {"list", {1, 2}}, {"remote", call.request().remote_address}});
  });
  auto unix_reply = unix_client().get("/json");
  EXPECT_EQ(unix_reply.body, R"({"a":"\u003cx\u0026y\u003e","b":1,"list":[1,2],"remote":"@"})");
  EXPECT_EQ(unix_reply.header("Content-Type"), "application/json; charset=utf-8");

  auto tcp_reply = Client::Tcp(server_->tcp_port()).get("/json");
  EXPECT_EQ(tcp_reply.status, 200);
  // The client's port differs from run to run, so only the text up to the colon is compared.
  EXPECT_NE(tcp_reply.body.find(R"("remote":"127.0.0.1:)"), std::string::npos) << tcp_reply.body;
}

TEST_F(WebTest, KeepAliveLargeBodiesAndLimit) {
  router_->POST("/echo-size", [](Call& call) { call.text(200, std::to_string(call.request().body.size())); });
  auto client = unix_client();
  // Big enough for the client to ask "Expect: 100-continue" first.
  const std::string big(2 << 20, 'x');
  auto first = client.request("POST", "/echo-size", big);
  EXPECT_EQ(first.body, std::to_string(big.size()));
  // The body length changes from 2 MiB to 3 bytes on the same connection, so a leftover byte of
  // one request would spoil the next.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(client.request("POST", "/echo-size", "abc").body, "3");
  EXPECT_EQ(server_->open_connections(), 1u);  // every request went over the one kept-alive connection

  auto too_big = client.request("POST", "/echo-size", std::string(5 << 20, 'y'));
  EXPECT_EQ(too_big.status, 413);
}

TEST_F(WebTest, ReDispatchOfRewrittenRequest) {
  router_->GET("/plugins/messages/:id", [](Call& call) {
    call.json(200, {{"connection", call.header("connectionid")}, {"id", call.param("id")}});
  });
  router_->GET("/voq/messages/:id", [this](Call& call) {
    // Routes match against the decoded path, so changing that field alone is enough to redirect
    // the dispatch; the target keeps what the client sent.
    call.request().path = "/plugins/messages/" + call.param("id");
    call.request().set_header("connectionid", "voq-1");
    // The inner handler has built its reply when this returns, but nothing has been sent, so the
    // header set next still goes out with it.
    router_->handle_call(call);
    call.set_header("X-Relayed", call.param("id"));  // the relay's own parameters are back
  });
  auto reply = unix_client().get("/voq/messages/42");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"connection":"voq-1","id":"42"})");
  EXPECT_EQ(reply.header("X-Relayed"), "42");
}

TEST_F(WebTest, RoutesAddedWhileServing) {
  constexpr int kRoutes = 200;
  std::atomic<bool> done{false};
  std::thread adder([&] {
    for (int i = 0; i < kRoutes; ++i) {
      router_->GET("/dyn/" + std::to_string(i), [i](Call& call) { call.text(200, std::to_string(i)); });
    }
    done = true;
  });
  auto client = unix_client();
  int round = 0;
  // How many rounds run depends on timing. Until the adder is done, a route may be missing (404)
  // or answer with its own number; any other reply means that a half-made table was seen.
  while (!done) {
    const int i = round++ % kRoutes;
    auto reply = client.get("/dyn/" + std::to_string(i));
    if (reply.status == 404) {
      ASSERT_EQ(reply.body, "404 page not found");
    } else {
      ASSERT_EQ(reply.status, 200);
      ASSERT_EQ(reply.body, std::to_string(i));
    }
  }
  adder.join();
  // Once the adder has been joined, no route may be missing any more; every 17th one is sampled,
  // from 0 to 187.
  for (int i = 0; i < kRoutes; i += 17) EXPECT_EQ(client.get("/dyn/" + std::to_string(i)).body, std::to_string(i));
  EXPECT_THROW(router_->GET("/dyn/0", [](Call&) {}), std::invalid_argument);
}

TEST_F(WebTest, ServerSentEventsEndWhenClientLeaves) {
  std::promise<std::string> handler_ended;
  router_->GET("/events", [&](Call& call) {
    call.set_header("X-Accel-Buffering", "no");
    for (int id = 1;; ++id) {
      if (!call.sse_event("data", "[]", std::to_string(id))) break;
      // Paces the events, so that the loop does not flood the client while it reads the first
      // three.
      call.context()->wait_for(5ms);
    }
    // The loop may end on a failed write before the watcher has noticed the client leave; the
    // call's context must end all the same.
    call.context()->wait_for(20s);
    handler_ended.set_value(call.context()->err());
  });
  auto client = unix_client();
  // The callback collects the chunks because an event may arrive split over several of them.
  // Returning false makes the client drop the connection.
  auto reply = client.request("GET", "/events", {}, {}, [received = std::string()](std::string_view chunk) mutable {
    received += chunk;
    return received.find("id:3\n") == std::string::npos;  // leave after the third event begins
  });
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(reply.header("Cache-Control"), "no-cache");
  EXPECT_EQ(reply.header("X-Accel-Buffering"), "no");
  // Only the start is compared: the client leaves once "id:3" and its line end are in, and how
  // much more came with them is not fixed.
  EXPECT_TRUE(reply.body.starts_with("id:1\nevent:data\ndata:[]\n\nid:2\nevent:data\ndata:[]\n\nid:3\n")) << reply.body;
  auto ended = handler_ended.get_future();
  // Waits longer than the handler's own 20 seconds, so if the context never ends the test fails on
  // the value below and does not return while the handler still uses its locals.
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(ended.get(), task::kCanceled);  // the handler saw the client go
}

TEST_F(WebTest, RequestLogLine) {
  std::FILE* capture = std::tmpfile();
  plainlog::SetOutput(capture, false);
  router_->set_request_log(true);
  router_->GET("/logged", [](Call& call) { call.text(202, "ok"); });
  unix_client().get("/logged?x=1");
  // Lines are queued and written a little later, so without the flush the capture could still be
  // empty when it is read.
  FlushRequestLog();
  // The log must let go of the capture before the file is read and closed.
  plainlog::SetOutput(stderr, true);
  std::rewind(capture);
  char line[512] = {};
  ASSERT_NE(std::fgets(line, sizeof(line), capture), nullptr);
  std::fclose(capture);
  const std::string text = line;
  EXPECT_TRUE(text.starts_with("[GIN] ")) << text;
  EXPECT_NE(text.find(" | 202 | "), std::string::npos) << text;
  // The column before the method is blank for this Unix socket request, and the logged target
  // keeps its query.
  EXPECT_NE(text.find("|                 | GET      \"/logged?x=1\"\n"), std::string::npos) << text;
}

// Lines from many threads, well past one batch: each is written once, and each thread's lines in
// the order it queued them, however the writer cuts the batches.
TEST(RequestLogTest, EveryLineOnceInItsThreadsOrderAcrossBatches) {
  std::FILE* capture = std::tmpfile();
  plainlog::SetOutput(capture, false);
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  {
    // The vector goes out of scope at the end of this block and its jthreads join there, so every
    // line is queued before the flush.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) QueueRequestLogLine(std::to_string(t) + " " + std::to_string(i));
      });
    }
  }
  FlushRequestLog();
  plainlog::SetOutput(stderr, true);
  std::rewind(capture);
  // Holds for each thread the index its next line must have. After "0 0" and "1 0" both entries
  // are 1; if "0 1" were lost, "0 2" would fail the comparison, and so would a repeated "0 0".
  std::vector<int> next(kThreads, 0);
  int lines = 0;
  int thread = 0;
  int index = 0;
  // The loop also ends at a line that does not parse, so the total of 4 * 2000 = 8000 checked
  // below is what reveals a torn line or a lost tail.
  while (std::fscanf(capture, "%d %d\n", &thread, &index) == 2) {
    ++lines;
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << thread;
    ASSERT_EQ(index, next[thread]) << "thread " << thread;
    ++next[thread];
  }
  std::fclose(capture);
  EXPECT_EQ(lines, kThreads * kLines);
}

// ---- listeners and shutdown ----

class ServerLifecycleTest : public ::testing::Test {
 protected:
  // Servers are locals of the test bodies, so they are gone before TearDown removes the folder.
  void SetUp() override { dir_ = MakeTempDir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(ServerLifecycleTest, UnixSocketModeAndExistingFile) {
  auto router = std::make_shared<Router>();
  const std::string path = dir_ + "/s.sock";
  // With this mask a plain bind for 0777 would give 0755, so the second block can tell an exact
  // mode from a masked one. The mask belongs to the whole process and is put back at the end.
  const mode_t old_mask = ::umask(022);
  {
    Server server(router);
    ASSERT_TRUE(server.listen_unix(path, 0600));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    Server second(router);
    auto taken = second.listen_unix(path, 0600);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message(), "listen unix " + path + ": bind: address already in use");
  }
  // Neither server was started or shut down by hand; leaving the block destroyed them, and that
  // alone must remove the socket file.
  EXPECT_FALSE(std::filesystem::exists(path));  // the server removes the file it made
  {
    Server server(router);
    ASSERT_TRUE(server.listen_unix(path, 0777));  // wider than the umask allows: set exactly
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0777u);
  }
  ::umask(old_mask);
}

TEST_F(ServerLifecycleTest, GracefulShutdownWaitsForRequestInProgress) {
  auto router = std::make_shared<Router>();
  router->set_request_log(false);
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  router->GET("/slow", [&](Call& call) {
    // A promise can be set only once, so this handler can serve a single request.
    entered.set_value();
    released.wait();
    call.text(200, "finished");
  });
  router->GET("/quick", [](Call& call) { call.text(200, "quick"); });
  const std::string path = dir_ + "/s.sock";
  Server server(router);
  ASSERT_TRUE(server.listen_unix(path, 0700));
  server.start();

  auto idle_client = Client::Unix(path);
  ASSERT_EQ(idle_client.get("/quick").body, "quick");  // leaves an idle kept-alive connection

  std::future<testing::Reply> slow = std::async(std::launch::async, [&] { return Client::Unix(path).get("/slow"); });
  // The shutdown may start only when the handler is running; otherwise the slow request might be
  // refused instead of waited for.
  entered.get_future().wait();
  std::future<Result<>> stopped = std::async(std::launch::async, [&] {
    return server.shutdown(task::Context::WithTimeout(task::Context::Background(), 60s));
  });
  // The listener closes first: new connections are refused while the slow request still runs.
  while (std::filesystem::exists(path)) std::this_thread::sleep_for(1ms);
  // The socket file is gone, so a new client cannot connect, and the error shows that no reply
  // came.
  EXPECT_NE(Client::Unix(path).get("/quick").error, "");
  // Released only after the refusal has been seen, which proves that the listener closed while the
  // request was still running.
  release.set_value();
  auto reply = slow.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "finished");
  // Success means that the 60 seconds did not run out and nothing was forced, although the idle
  // client still held its connection.
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(server.open_connections(), 0u);
}

TEST_F(ServerLifecycleTest, ShutdownDeadlineForcesOpenStream) {
  auto router = std::make_shared<Router>();
  router->set_request_log(false);
  std::promise<void> first_event;
  std::atomic<bool> handler_returned{false};
  router->GET("/stream", [&](Call& call) {
    // The handler writes without calling begin_stream first. The promise is set after this write,
    // so the shutdown below meets a stream that is already under way.
    call.write_chunk("first\n");
    first_event.set_value();
    while (call.write_chunk("tick\n")) call.context()->wait_for(20ms);
    handler_returned = true;
  });
  const std::string path = dir_ + "/s.sock";
  auto server = std::make_unique<Server>(router);
  ASSERT_TRUE(server->listen_unix(path, 0700));
  server->start();
  // The request lasts as long as the stream, so it needs a thread of its own; the forced shutdown
  // is what lets it finish.
  std::thread reader([&] { Client::Unix(path).get("/stream"); });
  first_event.get_future().wait();

  // The handler loops until a write fails, so the 200 ms must run out and the shutdown has to take
  // its forced path.
  auto result = server->shutdown(task::Context::WithTimeout(task::Context::Background(), 200ms));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context deadline exceeded");
  EXPECT_TRUE(handler_returned);  // every connection thread has been joined
  EXPECT_EQ(server->open_connections(), 0u);
  reader.join();
  EXPECT_TRUE(server->shutdown(task::Context::Background()));  // a second shutdown is harmless
}

// ---- a Call without sockets ----

class RecordingExchange : public detail::Exchange {
 public:
  // Answering true plays a client that never leaves, so a call goes on writing and the tests can
  // compare the exact bytes.
  bool begin_stream(int status, const Headers& headers) override {
    began_status = status;
    began_headers = headers;
    return true;
  }
  // Chunks are joined without a mark between them, so the tests check the bytes of the stream and
  // not how they were cut.
  bool write_chunk(std::string_view data) override {
    written += data;
    return true;
  }
  std::unique_ptr<WebSocket> upgrade(Call&) override { return nullptr; }
  void watch_client(const task::ContextPtr&) override {}

  int began_status = 0;
  Headers began_headers;
  std::string written;
};

TEST(CallTest, EventFramingEscapesLineBreaks) {
  RecordingExchange exchange;
  Call call(Request{}, &exchange, nullptr);
  // A line feed in the data starts another "data:" line, while a carriage return becomes a
  // backslash and an "r". In an event name a line feed is escaped likewise, as the name must stay
  // on one line.
  ASSERT_TRUE(call.sse_event("data", "a\nb\rc"));
  ASSERT_TRUE(call.sse_event("multi\nline", "x", "7"));
  EXPECT_EQ(exchange.began_status, 200);
  EXPECT_EQ(exchange.written, "event:data\ndata:a\ndata:b\\rc\n\nid:7\nevent:multi\\nline\ndata:x\n\n");
}

TEST(CallTest, WebSocketUpgradeOfPlainRequestAnswers400) {
  RecordingExchange exchange;
  Request request;
  request.method = "GET";
  Call call(std::move(request), &exchange, nullptr);
  // The request carries no upgrade headers, so the refusal is an ordinary buffered reply that can
  // be read from the call.
  EXPECT_EQ(call.upgrade_websocket(), nullptr);
  EXPECT_EQ(call.status(), 400);
  EXPECT_EQ(call.reply_body(), "Bad Request\n");
}

TEST(RequestTest, QueryDecoding) {
  Request request;
  // "x+y%21" decodes to "x y!". The broken escape "%zz" gives nullopt, just like a missing name,
  // whereas "empty=" and the bare "flag" are present with an empty value.
  request.raw_query = "a=1&b=x+y%21&a=2&bad=%zz&empty=&flag";
  EXPECT_EQ(request.query("a"), "1");
  EXPECT_EQ(request.query("b"), "x y!");
  EXPECT_EQ(request.query("bad"), std::nullopt);
  EXPECT_EQ(request.query("empty"), "");
  EXPECT_EQ(request.query("flag"), "");
  EXPECT_EQ(request.query("missing"), std::nullopt);
  // Two spellings of one name: header() returns the first, and set_header() must leave a single
  // entry in place of both.
  request.headers = {{"Content-Type", "a"}, {"content-type", "b"}};
  EXPECT_EQ(request.header("CONTENT-TYPE"), "a");
  request.set_header("content-TYPE", "c");
  EXPECT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.header("Content-Type"), "c");
}

}  // namespace
}  // namespace voq::internal::web
