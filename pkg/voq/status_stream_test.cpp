// The status stream of GET /api/v1/voq/monitor with a Beast WebSocket client on the worker's socket.
#include <gtest/gtest.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <utility>  // Asio 1.74 needs it before its own headers under C++23.

#include "internal/web/test_client.h"
#include "pkg/voq/service_test_fixture.h"

namespace voq::pkg::voq::testing_service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using Stream = websocket::stream<asio::local::stream_protocol::socket>;

constexpr const char* kMonitor = "/api/v1/voq/monitor";

class StatusStreamTest : public VoqServiceTest {
 protected:
  void SetUp() override {
    VoqServiceTest::SetUp();
    if (HasFatalFailure()) return;
    WriteInFolder(kSettingFile, EncodeSetting(DefaultSetting(), 2));
    StartWorker();
    // Only the streams take records here.
    voq_->setStatusChannel(nullptr);
  }

  std::unique_ptr<Stream> Dial(const std::string& origin = {}) {
    auto ws = std::make_unique<Stream>(io_);
    ws->next_layer().connect(asio::local::stream_protocol::endpoint(internal::util::GetCloudSetting().UnixSock));
    if (!origin.empty()) {
      ws->set_option(websocket::stream_base::decorator(
          [origin](websocket::request_type& request) { request.set(beast::http::field::origin, origin); }));
    }
    ws->handshake("unix", kMonitor);
    return ws;
  }

  static nlohmann::json Next(Stream& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
  }

  void Change(const std::string& status, const std::string& message = {}) {
    voq_->updateConnectionStatus(status, message.empty() ? std::nullopt : std::optional<Error>(Error(message)));
  }

  asio::io_context io_;
};

TEST_F(StatusStreamTest, TwoClientsGetTheCurrentRecordThenEachChange) {
  Change(kStatusConnecting, "first");
  auto one = Dial();
  auto two = Dial("http://unix");
  ASSERT_TRUE(Eventually([&] { return voq_->openStatusStreams() == 2; }));
  for (auto* ws : {one.get(), two.get()}) {
    const auto record = Next(*ws);
    EXPECT_EQ(record["status"], kStatusConnecting);
    EXPECT_EQ(record["message"], "first");
  }
  Change(kStatusConnectFailure, "refused");
  Change(kStatusDisconnect);
  for (auto* ws : {one.get(), two.get()}) {
    EXPECT_EQ(Next(*ws)["status"], kStatusConnectFailure);
    const auto record = Next(*ws);
    EXPECT_EQ(record["status"], kStatusDisconnect);
    // Compact, every member a text.
    EXPECT_EQ(record.size(), 8u);
  }
  one->close(websocket::close_code::normal);
  ASSERT_TRUE(Eventually([&] { return voq_->openStatusStreams() == 1; }));
  Change(kStatusConnecting);
  EXPECT_EQ(Next(*two)["status"], kStatusConnecting);
  two->close(websocket::close_code::normal);
  ASSERT_TRUE(Eventually([&] { return voq_->openStatusStreams() == 0; }));
  // No stream: a change waits for nobody.
  for (int i = 0; i < 12; ++i) Change(kStatusConnecting);
  EXPECT_FALSE(Logged("state stream channel state is unnormal"));
}

TEST_F(StatusStreamTest, TheStopOfTheServiceEndsAnOpenStream) {
  auto ws = Dial();
  ASSERT_TRUE(Eventually([&] { return voq_->openStatusStreams() == 1; }));
  Next(*ws);
  // The stop waits for no silent client: the stream ends with the service.
  StopWorker();
  beast::flat_buffer buffer;
  beast::error_code ec;
  ws->read(buffer, ec);
  EXPECT_TRUE(ec);
}

TEST_F(StatusStreamTest, PlainRequestsGetTheRecord) {
  for (const auto& headers : std::vector<std::vector<std::string>>{
           {}, {"Upgrade: WebSocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13"}}) {
    const auto reply = internal::web::testing::Client::Unix(internal::util::GetCloudSetting().UnixSock)
                           .request("GET", kMonitor, {}, headers);
    EXPECT_EQ(reply.status, 200);
    const auto body = nlohmann::json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << reply.body;
    EXPECT_TRUE(body["data"].contains("connectionStatus")) << reply.body;
  }
  EXPECT_EQ(voq_->openStatusStreams(), 0u);
}

TEST_F(StatusStreamTest, AnotherOriginIsRefused) {
  EXPECT_THROW(Dial("http://elsewhere.example"), beast::system_error);
  EXPECT_EQ(voq_->openStatusStreams(), 0u);
}

TEST_F(StatusStreamTest, AStreamThatFallsBehindLosesRecordsAfterAWait) {
  auto ws = Dial();
  ASSERT_TRUE(Eventually([&] { return voq_->openStatusStreams() == 1; }));
  // Large records fill the socket's buffers while the client reads nothing; then the stream's
  // channel fills, and a further change waits for it and is dropped.
  // The change that waited and dropped its record says so before it returns: the loop ends on that
  // line, not on how long a change took (a slow machine makes every change slow).
  const std::string large(64 * 1024, 'x');
  int sent = 0;
  for (; sent < 200 && !Logged("state stream channel state is unnormal"); ++sent) {
    Change(kStatusConnecting, large + std::to_string(sent));
  }
  ASSERT_TRUE(Logged("state stream channel state is unnormal"));
  // The client gets every record but the dropped one, in order, and the streams goes on.
  EXPECT_EQ(Next(*ws)["message"], "");
  for (int i = 0; i < sent - 1; ++i) ASSERT_EQ(Next(*ws)["message"], large + std::to_string(i));
  Change(kStatusDisconnect);
  EXPECT_EQ(Next(*ws)["status"], kStatusDisconnect);
  ws->close(websocket::close_code::normal);
  ASSERT_TRUE(Eventually([&] { return voq_->openStatusStreams() == 0; }));
}

}  // namespace
}  // namespace voq::pkg::voq::testing_service
