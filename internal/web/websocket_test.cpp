// WebSocket upgrades against a real server, with a small Beast client.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <array>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>
#include <utility>  // Asio 1.74 needs it before its own headers under C++23.

#include "internal/web/test_client.h"
#include "internal/web/web.h"

namespace voq::internal::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "ws-test-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    path_ = dir_ + "/ws.sock";
    router_ = std::make_shared<Router>();
    router_->set_request_log(false);
    server_ = std::make_unique<Server>(router_);
    ASSERT_TRUE(server_->listen_unix(path_, 0700));
    server_->start();
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<websocket::stream<asio::local::stream_protocol::socket>> Dial(const std::string& target) {
    auto ws = std::make_unique<websocket::stream<asio::local::stream_protocol::socket>>(io_);
    ws->next_layer().connect(asio::local::stream_protocol::endpoint(path_));
    ws->handshake("unix", target);
    return ws;
  }

  asio::io_context io_;
  std::string dir_;
  std::string path_;
  std::shared_ptr<Router> router_;
  std::unique_ptr<Server> server_;
};

TEST_F(WebSocketTest, EchoWhileAnotherThreadWrites) {
  constexpr int kTicks = 50;
  std::promise<std::string> handler_ended;
  router_->GET("/ws", [&](Call& call) {
    auto socket = call.upgrade_websocket();
    if (!socket) return;
    // One thread writes on its own while this one reads and answers.
    std::thread ticker([&] {
      for (int i = 0; i < kTicks; ++i) {
        if (!socket->write_text("tick " + std::to_string(i))) break;
      }
    });
    std::string last_error;
    for (;;) {
      auto message = socket->read();
      if (!message) {
        last_error = message.error().message();
        break;
      }
      if (!socket->write_text("echo:" + *message)) break;
    }
    ticker.join();
    handler_ended.set_value(last_error);
  });

  auto ws = Dial("/ws");
  ws->write(asio::buffer(std::string("hello")));
  int ticks = 0;
  bool echoed = false;
  beast::flat_buffer buffer;
  while (ticks < kTicks || !echoed) {
    ws->read(buffer);
    const std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    if (text == "echo:hello") {
      echoed = true;
    } else {
      ASSERT_EQ(text, "tick " + std::to_string(ticks));
      ++ticks;
    }
  }
  ws->close(websocket::close_code::normal);
  auto ended = handler_ended.get_future();
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(ended.get().empty());  // the read after the close reports an error
}

TEST_F(WebSocketTest, PlainRequestToUpgradeRouteAnswers400) {
  router_->GET("/ws", [](Call& call) {
    if (auto socket = call.upgrade_websocket()) socket->close();
  });
  auto reply = testing::Client::Unix(path_).get("/ws");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "Bad Request\n");
}

TEST_F(WebSocketTest, ShutdownEndsBlockedRead) {
  std::promise<void> upgraded;
  router_->GET("/ws", [&](Call& call) {
    auto socket = call.upgrade_websocket();
    if (!socket) return;
    upgraded.set_value();
    while (socket->read()) {
    }
  });
  auto ws = Dial("/ws");
  upgraded.get_future().wait();
  // The client stays silent: only the forced end of the server's calls can end the handler.
  auto result = server_->shutdown(task::Context::WithTimeout(task::Context::Background(), 100ms));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context deadline exceeded");
  EXPECT_EQ(server_->open_connections(), 0u);
}

// After a close handshake Beast closes the socket and its number is free for the next descriptor.
// Ending the call's context later (server shutdown) must not break whatever holds that number now.
TEST_F(WebSocketTest, ShutdownAfterACloseLeavesReusedDescriptorsAlone) {
  std::promise<void> ready;
  std::promise<bool> pairs_intact;
  router_->GET("/ws", [&](Call& call) {
    auto socket = call.upgrade_websocket();
    if (!socket) return;
    while (socket->read()) {
    }
    // The socket is closed; new descriptors take the lowest free numbers, its own among them.
    std::vector<std::array<int, 2>> pairs(4);
    for (auto& pair : pairs) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair.data()), 0);
    ready.set_value();
    call.context()->wait();
    bool intact = true;
    for (auto& pair : pairs) {
      char byte = 'x';
      intact = intact && ::send(pair[1], &byte, 1, MSG_NOSIGNAL) == 1 && ::recv(pair[0], &byte, 1, MSG_DONTWAIT) == 1;
      ::close(pair[0]);
      ::close(pair[1]);
    }
    pairs_intact.set_value(intact);
  });
  auto ws = Dial("/ws");
  ws->close(websocket::close_code::normal);
  ASSERT_EQ(ready.get_future().wait_for(30s), std::future_status::ready);
  (void)server_->shutdown(task::Context::WithTimeout(task::Context::Background(), 100ms));
  auto intact = pairs_intact.get_future();
  ASSERT_EQ(intact.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(intact.get());
}

}  // namespace
}  // namespace voq::internal::web
