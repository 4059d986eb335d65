// The monitor stream route with real clients on the socket: curl for server-sent events, a Beast
// WebSocket client, and mode switches against a real redis-server while reads and streams run.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <utility>  // Asio 1.74 needs it before its own headers under C++23.

#include "corvane/pellix/api/monitor/monitor_test_fixture.h"
#include "testing/redis/redis_client.h"
#include "testing/redis/redis_server.h"

namespace voq::corvane::pellix::api::monitor {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using testing::CurlStream;
using testing::Eventually;
using WebSocketClient = beast::websocket::stream<asio::local::stream_protocol::socket>;

using testing::Count;

// Gives the tests a platform that knows two tags, and clients for the served socket. Serve is left
// to each test, because some register a system tag, write the configuration file or set a Redis
// address before the module starts.
class StreamTest : public testing::MonitorTest {
 protected:
  // The base set-up has to run first, since platform_ is used here. Names outside this list, such
  // as "zz", stay unknown to the module until something publishes them.
  void SetUp() override {
    MonitorTest::SetUp();
    platform_->tag_hub().set_tags(nlohmann::json::parse(
        R"([{"prvdName":"dev","srcName":"s","tagName":"a","dataType":"int64","access":"rw"},
            {"prvdName":"system","srcName":"cpu","tagName":"load","dataType":"int64","access":"r"}])"));
  }

  std::unique_ptr<CurlStream> Stream(const std::string& path) {
    // Each curl writes to a file of its own (curl-1.out, curl-2.out), because WaitFor searches the
    // whole file and would otherwise match text left by an earlier stream.
    return std::make_unique<CurlStream>(socket_, path, folder_ + "/curl-" + std::to_string(++curls_) + ".out");
  }

  // Connects and shakes hands synchronously, so io_ never has to run, and a failure throws. No
  // Origin header is sent, which SameOrigin accepts.
  std::unique_ptr<WebSocketClient> Dial(const std::string& target) {
    auto ws = std::make_unique<WebSocketClient>(io_);
    ws->next_layer().connect(asio::local::stream_protocol::endpoint(socket_));
    ws->handshake("unix", target);
    return ws;
  }
  // Blocks until one whole message has arrived and throws when the connection ends, so call it
  // only where the stream is bound to send something.
  static std::string Receive(WebSocketClient& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }

  // Must outlive the sockets made from it; the tests keep their clients in local variables, which
  // are gone before the fixture is.
  asio::io_context io_;
  int curls_ = 0;
};

TEST_F(StreamTest, QueriesFiltersAndOneShotReads) {
  Serve();
  PublishFromDevice("a", 7, 1'700'000'000'000'000);

  auto reply = Call("GET", "/api/v1/tags/monitor/dev/s?tags=a&bogus=1");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"x({"message":"invalid input, err: invalid query key (bogus)"})x");

  // The filter lists both names once one exists; only the existing one has a value.
  reply = Call("GET", "/api/v1/tags/monitor/dev/s?tags=a,zz&token=t&ms=5&compute=diff");
  // "ms" and "compute" are accepted as keys but do not alter a one-shot read: getOneTimeStatus
  // ignores its parameters.
  EXPECT_EQ(reply.status, 200);
  const auto body = Json(reply);
  EXPECT_EQ(body["count"], 1);
  EXPECT_EQ(body["data"][0]["tagName"], "a");
  EXPECT_EQ(body["data"][0]["dataValue"], 7);
  EXPECT_EQ(body["data"][0]["ts"], 1'700'000'000'000'000);
  const auto asked = AppRequests("GET", "/api/v1/tags/list");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().target, "/api/v1/tags/list?provider=dev");

  // Without a filter the topics come from a set that merges the platform's list with the hub's
  // keys, so a tag named by both is read once.
  EXPECT_EQ(Json(Call("GET", "/api/v1/tags/monitor/dev/s"))["count"], 1);
  reply = Call("GET", "/api/v1/tags/monitor/dev/s?tags=zz");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"x({"message":"tag(s) not exist"})x");
  // One below the minimum of 1000. The check comes before the watcher is set and before any stream
  // header is sent, so the client still gets an ordinary 400 reply.
  reply = Call("GET", "/api/v1/tags/monitor/dev/s?tags=a&streamInterval=999");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"({"message":"steaming interval has to be larger than 1000ms"})");
  // A provider name that would add query members reaches the platform escaped.
  (void)Call("GET", "/api/v1/tags/monitor/a%26limit=1/s");
  // The path's %26 is decoded to "&", giving the provider "a&limit=1"; escaping turns "&" into %26
  // and "=" into %3D. Sent raw, it would read as provider "a" plus a separate limit parameter.
  EXPECT_EQ(AppRequests("GET", "/api/v1/tags/list").back().target, "/api/v1/tags/list?provider=a%26limit%3D1");
}

TEST_F(StreamTest, APeriodicEventStreamCountsFromOneAndEndsWithItsClient) {
  RegisterSystemLoad();
  Serve();
  auto stream = Stream("/api/v1/tags/monitor/system/cpu?tags=load&streamInterval=1000");
  // The first event goes out before any waiting, perhaps before the publisher has written a value,
  // so only the opening bracket is expected. By the second event, 1000 ms later, a publisher
  // writing every 20 ms has had time for about 50 values, so a tag must be there.
  ASSERT_TRUE(stream->WaitFor("id:1\nevent:message\ndata:[")) << stream->Text();
  for (const char* header : {"Content-Type: text/event-stream", "Cache-Control: no-cache", "Connection: keep-alive",
                             "X-Accel-Buffering: no"}) {
    EXPECT_NE(stream->Text().find(header), std::string::npos) << header << "\n" << stream->Text();
  }
  // Needs no polling: the watcher is registered before the event stream begins, and the first
  // event has already been seen. The publisher runs on its own thread, so its start is polled.
  EXPECT_TRUE(StreamWatching());
  EXPECT_TRUE(Eventually([&] { return publishersRunning_ == 1; }));
  ASSERT_TRUE(stream->WaitFor("id:2\nevent:message\ndata:[{\"prvdName\":\"system\"")) << stream->Text();

  // Ending curl ends the call's context, which wakes the stream from its interval wait; leaving
  // the handler then removes the watcher, and with nobody wanting the tag its publisher stops.
  stream->Leave();
  EXPECT_TRUE(Eventually([&] { return !StreamWatching(); })) << Configuration();
  EXPECT_TRUE(Eventually([&] { return publishersRunning_ == 0; }));
}

TEST_F(StreamTest, AnOnChangeStreamSendsEachTimeStampOnce) {
  Serve();
  auto stream = Stream("/api/v1/tags/monitor/dev/s?tags=a&onChanged=");
  ASSERT_TRUE(Eventually([&] { return StreamWatching(); }));
  constexpr std::uint64_t kAt = 1'700'000'000'000'000;
  PublishFromDevice("a", 1, kAt);
  ASSERT_TRUE(stream->WaitFor("\"dataValue\":1}")) << stream->Text();
  // Carries the time stamp already sent for this topic, so the relay skips it, while the next
  // value at kAt + 1 passes.
  PublishFromDevice("a", 2, kAt);
  PublishFromDevice("a", 3, kAt + 1);
  ASSERT_TRUE(stream->WaitFor("\"dataValue\":3}")) << stream->Text();
  // Value 3 doubles as a marker: once it has arrived, value 2 can no longer follow, so the counts
  // are final without a sleep.
  const std::string text = stream->Text();
  EXPECT_EQ(Count(text, "data:{"), 2u) << text;
  EXPECT_EQ(Count(text, "\"dataValue\":2}"), 0u) << text;
  EXPECT_NE(text.find("Content-Type: text/event-stream"), std::string::npos) << text;
  // On-change events carry data alone, unlike the periodic stream's numbered "message" events.
  EXPECT_EQ(Count(text, "id:"), 0u) << text;
  EXPECT_EQ(Count(text, "event:"), 0u) << text;

  stream->Leave();
  EXPECT_TRUE(Eventually([&] { return !StreamWatching(); }));
}

// Nothing is published, so no failed write can reveal that the client left; the relay sits in the
// listener's Pop until the call's context ends.
TEST_F(StreamTest, AQuietOnChangeStreamEndsWithItsClient) {
  WriteConfiguration(R"({"mode":"cache","timeToLive":60,"watchList":{}})");
  Serve();
  auto stream = Stream("/api/v1/tags/monitor/dev/s?tags=a&onChanged=1");
  ASSERT_TRUE(Eventually([&] { return StreamWatching(); }));
  stream->Leave();
  EXPECT_TRUE(Eventually([&] { return !StreamWatching(); })) << Configuration();
}

TEST_F(StreamTest, WebSocketStreamsEndWhenTheirClientCloses) {
  RegisterSystemLoad();
  WriteConfiguration(R"({"mode":"cache","timeToLive":60,"watchList":{}})");
  Serve();
  {
    auto ws = Dial("/api/v1/tags/monitor/system/cpu?tags=load&streamInterval=1000");
    EXPECT_EQ(Receive(*ws).front(), '[');
    EXPECT_TRUE(StreamWatching());
    EXPECT_TRUE(Eventually([&] { return publishersRunning_ == 1; }));
    EXPECT_NE(Receive(*ws).find("\"tagName\":\"load\""), std::string::npos);
    // A proper close handshake: the server's reader thread sees its read end and cancels the
    // stream's context, which wakes the writer from its interval wait.
    ws->close(beast::websocket::close_code::normal);
  }
  EXPECT_TRUE(Eventually([&] { return !StreamWatching(); })) << Configuration();
  EXPECT_TRUE(Eventually([&] { return publishersRunning_ == 0; }));

  // A quiet on-change stream: only the client's leaving can end it.
  {
    auto ws = Dial("/api/v1/tags/monitor/dev/s?tags=a&onChanged=1");
    EXPECT_TRUE(Eventually([&] { return StreamWatching(); }));
    // The stream's listener starts a moment after its watcher: publish until a change gets through.
    std::jthread changes([&](std::stop_token stop) {
      for (std::int64_t n = 5; !stop.stop_requested(); ++n) {
        (void)device_->Publish("dev", "s", "a", vartek::NewValue(n), vartek::kInt64, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    EXPECT_NE(Receive(*ws).find("\"tagName\":\"a\""), std::string::npos);
    changes.request_stop();
    // Drops the socket without a close handshake, so the server has to notice the loss through its
    // failing read.
    ws->next_layer().close();
  }
  EXPECT_TRUE(Eventually([&] { return !StreamWatching(); })) << Configuration();

  // A complete handshake apart from the Origin, whose host differs from the request's Host, so the
  // refusal can only come from the origin check.
  const std::vector<std::string> upgrade = {
      "Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Origin: http://elsewhere.example"};
  const auto refused = Call("GET", "/api/v1/tags/monitor/dev/s?tags=a&onChanged=1", {}, upgrade);
  EXPECT_EQ(refused.status, 403);
  // Checked without polling: the watcher was set before the origin check, but it is removed as the
  // handler returns, ahead of the reply.
  EXPECT_FALSE(StreamWatching());
}

TEST_F(StreamTest, ModeSwitchesWhileReadsAndStreamsRun) {
  voq::testing::redis::RedisServer redis;
  MonitorOptions options = Options();
  options.mgr.hub.redis.address = redis.socket();
  Serve(std::move(options));
  PublishFromDevice("a", 1);

  // Declared before the threads that use it, so both are joined before it goes away, even when an
  // assertion leaves the test early.
  std::atomic<int> reads{0};
  std::jthread reader([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const auto reply = Call("GET", "/api/v1/tags/monitor/dev/s?tags=a");
      EXPECT_TRUE(reply.status == 200 || reply.status == 400) << reply.status << " " << reply.body;
      ++reads;
    }
  });
  std::jthread publisher([&](std::stop_token stop) {
    for (std::int64_t n = 2; !stop.stop_requested(); ++n) {
      (void)device_->Publish("dev", "s", "a", vartek::NewValue(n), vartek::kInt64, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto stream = Stream("/api/v1/tags/monitor/dev/s?tags=a&onChanged=1");
  ASSERT_TRUE(stream->WaitFor("data:{")) << stream->Text();

  auto reply = Call("PUT", "/api/v1/tags/persistence", R"({"mode":"persistence","expirationTime":120})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  // The listener ended with the hub it listened to, and so did the stream.
  EXPECT_TRUE(Eventually([&] { return !stream->Running(); })) << stream->Text();
  EXPECT_TRUE(Eventually([&] { return !StreamWatching(); }));
  EXPECT_EQ(module_->mgr()->Mode(), "persistence");
  auto saved = DecodeMonitorTable(Configuration());
  ASSERT_TRUE(saved) << Configuration();
  EXPECT_EQ(saved->Mode, "persistence");
  EXPECT_EQ(saved->TTL, 120);
  // Asks Redis directly rather than through the module. The publisher is still running, so values
  // keep arriving after the switch.
  voq::testing::redis::RedisClient client(redis.socket());
  EXPECT_TRUE(Eventually([&] { return !client.Run({"KEYS", "dev/s/a"}).texts().empty(); }));

  // A stream opened after the switch listens to the new hub, and must end in turn when the mode
  // changes back.
  auto second = Stream("/api/v1/tags/monitor/dev/s?tags=a&onChanged=1");
  ASSERT_TRUE(second->WaitFor("data:{")) << second->Text();
  reply = Call("PUT", "/api/v1/tags/persistence", R"({"mode":"cache","expirationTime":60})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(Eventually([&] { return !second->Running(); }));
  EXPECT_EQ(DecodeMonitorTable(Configuration())->Mode, "cache");
  // At least six more reads must finish after the second switch, which shows that readers are not
  // left stuck on the replaced hub.
  const int before = reads;
  EXPECT_TRUE(Eventually([&] { return reads > before + 5; }));
  publisher.request_stop();
  reader.request_stop();

  // In the cache modes a tag never stored reads as type 0: the value goes out as a boolean.
  reply = Call("POST", "/api/v1/tags/publish", R"({"prvdName":"dev","srcName":"s","tagName":"fresh","dataValue":1})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  const auto read = device_->ReadTag("dev/s/fresh");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->valType, vartek::kBoolean);
}

}  // namespace
}  // namespace voq::corvane::pellix::api::monitor
