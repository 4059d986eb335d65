#pragma once
// A TCP link that is up but slow, for tests: a proxy that holds every chunk it reads from one side
// for a fixed delay before it writes it to the other side, in each direction, so that a round trip
// over it takes twice the delay. Reading goes on while earlier chunks wait, so that many chunks are
// on their way at once, as on a long cellular or satellite link; chunks leave in the order they
// came. An optional bandwidth makes each direction carry at most that many bits a second. A close
// (or a reset) from one side reaches the other after the data that came before it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace voq::testing::slowlink {

struct SlowLinkOptions {
  std::string listen_host = "127.0.0.1";
  int listen_port = 0;  // 0: a free port, see SlowLink::port()
  std::string target_host = "127.0.0.1";
  int target_port = 0;
  std::chrono::milliseconds delay{0};  // one way, the same in each direction
  std::uint64_t bits_per_second = 0;   // in each direction; 0: as fast as the sockets go
  // The most one direction holds before it stops reading its side (the link's buffer): a sender
  // faster than the bandwidth then meets TCP's own back-pressure instead of filling our memory.
  std::size_t direction_buffer_bytes = std::size_t{16} << 20;
};

// One line for each connection opened through the link and each one closed ("open 3 from
// 127.0.0.1:40000", "closed 3"), called on the link's own thread.
using LinkLog = std::function<void(std::string_view line)>;

class SlowLink {
 public:
  // Listens and starts passing connections on; the error says what could not be set up.
  [[nodiscard]] static std::expected<std::unique_ptr<SlowLink>, std::string> Start(const SlowLinkOptions& options,
                                                                                   LinkLog log = {});
  SlowLink(const SlowLink&) = delete;
  SlowLink& operator=(const SlowLink&) = delete;
  // Closes the listener and every connection at once.
  ~SlowLink();

  [[nodiscard]] int port() const { return port_; }
  // Connections accepted so far, connections open now, and bytes read from either side so far.
  [[nodiscard]] std::uint64_t accepted() const { return accepted_.load(); }
  [[nodiscard]] std::size_t open() const { return open_.load(); }
  [[nodiscard]] std::uint64_t bytes_read() const { return bytes_read_.load(); }

 private:
  class Loop;
  SlowLink() = default;

  int port_ = 0;
  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::size_t> open_{0};
  std::atomic<std::uint64_t> bytes_read_{0};
  std::unique_ptr<Loop> loop_;
  std::jthread thread_;
};

}  // namespace voq::testing::slowlink
