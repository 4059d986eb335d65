// WebSocket connections over Boost.Beast. Each open WebSocket runs its asynchronous operations on
// an I/O thread of its own, which lets one user thread read while another writes (Beast allows one
// read and one write in flight, and answers pings and closes inside the read).
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <utility>  // Asio 1.74 needs it before its own headers under C++23.

#include "internal/web/websocket_accept.h"

namespace voq::internal::web::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using Socket = asio::generic::stream_protocol::socket;

class BeastWebSocket final : public WebSocket {
 public:
  BeastWebSocket(int fd, int family)
      : work_(asio::make_work_guard(io_)),
        stream_(Socket(io_, asio::generic::stream_protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP), fd)) {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(5);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    stream_.set_option(timeouts);
  }

  ~BeastWebSocket() override {
    hook_.reset();
    if (running_) {
      close();
      work_.reset();
      io_.stop();
      runner_.join();
    }
  }

  bool accept(const Request& request, const task::ContextPtr& context) {
    http::request<http::empty_body> upgrade;
    upgrade.method_string(request.method);
    upgrade.target(request.target);
    upgrade.version(static_cast<unsigned>(request.version));
    for (const auto& [name, value] : request.headers) upgrade.insert(name, value);
    beast::error_code ec;
    stream_.accept(upgrade, ec);
    if (ec) return false;
    running_ = true;
    runner_ = std::thread([this] { io_.run(); });
    // Ending the context (server shutdown) breaks the connection, which ends a blocked read. It
    // goes through the I/O thread, where Beast closes the socket at the end of a close handshake:
    // once closed, the descriptor's number may already belong to another connection.
    hook_ = context->on_cancel([this] {
      asio::post(io_, [this] {
        auto& socket = beast::get_lowest_layer(stream_);
        if (!socket.is_open()) return;
        beast::error_code ignored;
        socket.shutdown(Socket::shutdown_both, ignored);
      });
    });
    return true;
  }

  Result<std::string> read() override {
    std::lock_guard read_lock(read_mutex_);
    std::promise<Result<std::string>> done;
    auto result = done.get_future();
    asio::post(io_, [this, &done] {
      stream_.async_read(buffer_, [this, &done](beast::error_code ec, std::size_t) {
        if (ec) {
          done.set_value(Fail(ec.message()));
          return;
        }
        done.set_value(beast::buffers_to_string(buffer_.data()));
        buffer_.consume(buffer_.size());
      });
    });
    return result.get();
  }

  Result<> write_text(std::string_view text) override { return write(text, true); }
  Result<> write_binary(std::string_view data) override { return write(data, false); }

  void close() override {
    std::lock_guard write_lock(write_mutex_);
    if (closed_) return;
    closed_ = true;
    std::promise<void> done;
    auto finished = done.get_future();
    asio::post(io_, [this, &done] {
      stream_.async_close(websocket::close_code::normal, [&done](beast::error_code) { done.set_value(); });
    });
    finished.wait();
  }

 private:
  Result<> write(std::string_view payload, bool text) {
    std::lock_guard write_lock(write_mutex_);
    if (closed_) return Fail("websocket: close sent");
    std::promise<Result<>> done;
    auto result = done.get_future();
    asio::post(io_, [this, &done, payload, text] {
      stream_.text(text);
      stream_.async_write(asio::buffer(payload.data(), payload.size()), [&done](beast::error_code ec, std::size_t) {
        if (ec) {
          done.set_value(Fail(ec.message()));
        } else {
          done.set_value(Result<>{});
        }
      });
    });
    return result.get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  websocket::stream<Socket> stream_;
  beast::flat_buffer buffer_;
  std::thread runner_;
  bool running_ = false;
  std::mutex read_mutex_;
  std::mutex write_mutex_;
  bool closed_ = false;
  task::Context::Hook hook_;
};

}  // namespace

std::unique_ptr<WebSocket> AcceptWebSocket(int fd, int family, const Request& request,
                                           const task::ContextPtr& context) {
  auto socket = std::make_unique<BeastWebSocket>(fd, family);
  if (!socket->accept(request, context)) return nullptr;
  return socket;
}

}  // namespace voq::internal::web::detail
