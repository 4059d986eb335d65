#include "testing/slowlink/slow_link.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <queue>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/file_descriptor.h"
#include "internal/base/text.h"

namespace voq::testing::slowlink {

// The loop's own records; named, since the loop's class (declared in the header) holds them.
namespace link_state {

using Clock = std::chrono::steady_clock;
using internal::base::FileDescriptor;

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

enum class ChunkKind { kData, kEnd, kReset };

struct Chunk {
  ChunkKind kind = ChunkKind::kData;
  Clock::time_point due;
  std::vector<char> bytes;
  std::size_t written = 0;
};

// One direction of a connection: what was read from its source side and waits for its time to be
// written to the other side. Due times never go down within a direction, so the order holds.
struct Direction {
  std::deque<Chunk> chunks;
  std::size_t queued_bytes = 0;
  Clock::time_point link_free{};  // when the bandwidth lets the next byte leave
  bool source_ended = false;      // its source gave its end or failed: it is read no more
  bool paused = false;            // its buffer is full: reading its source waits
  bool waiting_writable = false;  // the destination's socket buffer is full
  bool finished = false;          // its end was passed on, or its destination is gone
};

struct Connection {
  std::uint64_t id = 0;
  std::array<FileDescriptor, 2> sides;  // 0: the client that connected, 1: the target
  bool target_connected = false;
  std::array<bool, 2> broken{false, false};
  std::array<Direction, 2> directions;  // [s] carries from side s to side 1 - s
  std::array<std::uint32_t, 2> interest{0, 0};
  std::array<bool, 2> registered{false, false};
};

struct Timer {
  Clock::time_point due;
  std::uint64_t tag;  // connection id * 2 + direction
  bool operator>(const Timer& other) const { return due > other.due; }
};

}  // namespace link_state

namespace {

using internal::base::ErrnoText;
using internal::base::FileDescriptor;
using link_state::Address;
using link_state::Chunk;
using link_state::ChunkKind;
using link_state::Clock;
using link_state::Connection;
using link_state::Direction;
using link_state::Timer;

constexpr std::size_t kReadBytes = 64 * 1024;
// Under a bandwidth bound a chunk leaves in pieces of about one TCP segment, so that a large read
// reaches the other side bit by bit at the link's pace rather than all at once at the end.
constexpr std::size_t kSegmentBytes = 1448;
constexpr std::uint64_t kListenTag = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kWakeTag = kListenTag - 1;

std::expected<Address, std::string> Resolve(const std::string& host, int port, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int status = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (status != 0) return std::unexpected("resolve " + host + ": " + ::gai_strerror(status));
  Address address;
  std::memcpy(&address.storage, found->ai_addr, found->ai_addrlen);
  address.length = found->ai_addrlen;
  ::freeaddrinfo(found);
  return address;
}

std::string AddressText(const sockaddr_storage& address, socklen_t length) {
  char host[NI_MAXHOST] = {};
  char service[NI_MAXSERV] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return address.ss_family == AF_INET6 ? "[" + std::string(host) + "]:" + service : std::string(host) + ":" + service;
}

// The link adds its own delay: Nagle's algorithm on either hop would add another, larger one.
void SetNoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

// Everything runs on one thread: an epoll loop over the listener, both sockets of every connection
// and a wake-up descriptor, with a heap of due times for the chunks on their way.
class SlowLink::Loop {
 public:
  Loop(const SlowLinkOptions& options, LinkLog log, SlowLink& link)
      : options_(options), log_(std::move(log)), link_(link), buffer_(kReadBytes) {}

  std::expected<int, std::string> Open() {
    auto listen_address = Resolve(options_.listen_host, options_.listen_port, true);
    if (!listen_address) return std::unexpected(listen_address.error());
    auto target = Resolve(options_.target_host, options_.target_port, false);
    if (!target) return std::unexpected(target.error());
    target_ = *target;

    listener_ =
        FileDescriptor(::socket(listen_address->storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener_.valid()) return std::unexpected("socket: " + ErrnoText(errno));
    const int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const std::string where = options_.listen_host + ":" + std::to_string(options_.listen_port);
    const auto* listen_at = reinterpret_cast<const sockaddr*>(&listen_address->storage);
    if (::bind(listener_.get(), listen_at, listen_address->length) != 0 || ::listen(listener_.get(), SOMAXCONN) != 0)
      return std::unexpected("listen on " + where + ": " + ErrnoText(errno));
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0)
      return std::unexpected("getsockname: " + ErrnoText(errno));
    const int port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                                       : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);

    epoll_ = FileDescriptor(::epoll_create1(EPOLL_CLOEXEC));
    wake_ = FileDescriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!epoll_.valid() || !wake_.valid()) return std::unexpected("epoll: " + ErrnoText(errno));
    if (!Watch(listener_.get(), kListenTag) || !Watch(wake_.get(), kWakeTag))
      return std::unexpected("epoll_ctl: " + ErrnoText(errno));
    return port;
  }

  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
  }

  void Run() {
    try {
      Serve();
    } catch (const std::exception& error) {
      Log(std::string("stopped: ") + error.what());
    }
    connections_.clear();
    link_.open_ = 0;
  }

 private:
  void Serve() {
    std::array<epoll_event, 128> events{};
    while (!stopping_) {
      int timeout = -1;
      if (!timers_.empty()) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(timers_.top().due - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<std::int64_t>(wait, 0, std::numeric_limits<int>::max()));
      }
      const int count = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), timeout);
      if (count < 0) {
        if (errno == EINTR) continue;
        Log("epoll_wait: " + ErrnoText(errno));
        return;
      }
      for (int i = 0; i < count && !stopping_; ++i) Handle(events[static_cast<std::size_t>(i)]);
      FlushDue();
    }
  }

  bool Watch(int fd, std::uint64_t tag) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = tag;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
  }

  void Log(const std::string& line) {
    if (log_) log_(line);
  }

  Connection* Find(std::uint64_t id) {
    const auto found = connections_.find(id);
    return found == connections_.end() ? nullptr : found->second.get();
  }

  void Handle(const epoll_event& event) {
    const std::uint64_t tag = event.data.u64;
    if (tag == kWakeTag) {
      stopping_ = true;
      return;
    }
    if (tag == kListenTag) {
      AcceptAll();
      return;
    }
    const std::uint64_t id = tag >> 1;
    const int side = static_cast<int>(tag & 1);
    Connection* connection = Find(id);
    if (connection == nullptr) return;
    if (side == 1 && !connection->target_connected) {
      FinishConnect(*connection);
      return;
    }
    if ((event.events & EPOLLOUT) != 0 && connection->directions[static_cast<std::size_t>(1 - side)].waiting_writable) {
      Flush(*connection, 1 - side);
      connection = Find(id);
      if (connection == nullptr) return;
    }
    const Direction& from = connection->directions[static_cast<std::size_t>(side)];
    if ((event.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && !from.source_ended && !from.paused)
      Read(*connection, side);
  }

  void AcceptAll() {
    while (true) {
      sockaddr_storage peer{};
      socklen_t peer_length = sizeof peer;
      const int fd =
          ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Level-triggered, the listener would wake us at once again: it waits for a close.
          Log("accept: " + ErrnoText(errno) + " (accepting again once a connection closes)");
          ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
          accept_paused_ = true;
        }
        return;
      }
      auto connection = std::make_unique<Connection>();
      connection->id = next_id_++;
      connection->sides[0] = FileDescriptor(fd);
      SetNoDelay(fd);
      ++link_.accepted_;
      ++link_.open_;
      Log("open " + std::to_string(connection->id) + " from " + AddressText(peer, peer_length));
      Connection& added = *connection;
      connections_.emplace(added.id, std::move(connection));
      Connect(added);
    }
  }

  // The target is dialled at once; what the client sends meanwhile waits in its direction.
  void Connect(Connection& connection) {
    connection.sides[1] =
        FileDescriptor(::socket(target_.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int fd = connection.sides[1].get();
    Update(connection, 0);
    if (fd < 0) {
      Broken(connection, 1);
      return;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target_.storage), target_.length) == 0) {
      connection.target_connected = true;
      SetNoDelay(fd);
    } else if (errno != EINPROGRESS) {
      Broken(connection, 1);
      return;
    }
    Update(connection, 1);
  }

  void FinishConnect(Connection& connection) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(connection.sides[1].get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) {
      Broken(connection, 1);
      return;
    }
    connection.target_connected = true;
    SetNoDelay(connection.sides[1].get());
    Update(connection, 1);
    Flush(connection, 0);
  }

  void Read(Connection& connection, int side) {
    Direction& direction = connection.directions[static_cast<std::size_t>(side)];
    const ssize_t count =
        ::recv(connection.sides[static_cast<std::size_t>(side)].get(), buffer_.data(), buffer_.size(), 0);
    if (count > 0) {
      link_.bytes_read_ += static_cast<std::uint64_t>(count);
      Enqueue(connection, side, ChunkKind::kData, buffer_.data(), static_cast<std::size_t>(count));
      if (direction.queued_bytes >= options_.direction_buffer_bytes) {
        direction.paused = true;
        Update(connection, side);
      }
      return;
    }
    if (count == 0) {
      direction.source_ended = true;
      Enqueue(connection, side, ChunkKind::kEnd, nullptr, 0);
      Update(connection, side);
      return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    Broken(connection, side);
  }

  // A chunk read from `side` now, due on the other side once its bits have left (under a bandwidth
  // bound) and the delay has passed.
  void Enqueue(Connection& connection, int side, ChunkKind kind, const char* bytes, std::size_t size) {
    Direction& direction = connection.directions[static_cast<std::size_t>(side)];
    if (direction.finished) return;
    const auto now = Clock::now();
    const auto push = [&](const char* piece, std::size_t piece_size) {
      auto leaves = std::max(now, direction.link_free);
      if (options_.bits_per_second > 0 && piece_size > 0)
        leaves += std::chrono::nanoseconds(piece_size * 8 * 1'000'000'000ULL / options_.bits_per_second);
      direction.link_free = leaves;
      Chunk chunk{.kind = kind, .due = leaves + options_.delay, .bytes = {}};
      if (piece_size > 0) chunk.bytes.assign(piece, piece + piece_size);
      timers_.push(Timer{.due = chunk.due, .tag = connection.id << 1 | static_cast<std::uint64_t>(side)});
      direction.queued_bytes += piece_size;
      direction.chunks.push_back(std::move(chunk));
    };
    if (kind != ChunkKind::kData || options_.bits_per_second == 0) {
      push(bytes, size);
      return;
    }
    for (std::size_t offset = 0; offset < size; offset += kSegmentBytes)
      push(bytes + offset, std::min(kSegmentBytes, size - offset));
  }

  void FlushDue() {
    const auto now = Clock::now();
    while (!timers_.empty() && timers_.top().due <= now) {
      const std::uint64_t tag = timers_.top().tag;
      timers_.pop();
      if (Connection* connection = Find(tag >> 1)) Flush(*connection, static_cast<int>(tag & 1));
    }
  }

  // Writes what is due in direction `from` to the other side. May close the connection.
  void Flush(Connection& connection, int from) {
    Direction& direction = connection.directions[static_cast<std::size_t>(from)];
    const int to = 1 - from;
    if (direction.finished || (to == 1 && !connection.target_connected)) return;
    const int fd = connection.sides[static_cast<std::size_t>(to)].get();
    const auto now = Clock::now();
    while (!direction.chunks.empty() && direction.chunks.front().due <= now) {
      Chunk& chunk = direction.chunks.front();
      if (chunk.kind == ChunkKind::kReset) {
        Close(connection, to);
        return;
      }
      if (chunk.kind == ChunkKind::kEnd) {
        ::shutdown(fd, SHUT_WR);
        direction.chunks.pop_front();
        direction.finished = true;
        direction.waiting_writable = false;
        if (connection.directions[static_cast<std::size_t>(to)].finished) {
          Close(connection, -1);
          return;
        }
        Update(connection, to);
        return;
      }
      const ssize_t sent =
          ::send(fd, chunk.bytes.data() + chunk.written, chunk.bytes.size() - chunk.written, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (!direction.waiting_writable) {
            direction.waiting_writable = true;
            Update(connection, to);
          }
          return;
        }
        Broken(connection, to);
        return;
      }
      chunk.written += static_cast<std::size_t>(sent);
      direction.queued_bytes -= static_cast<std::size_t>(sent);
      if (chunk.written == chunk.bytes.size()) direction.chunks.pop_front();
    }
    if (direction.waiting_writable) {
      direction.waiting_writable = false;
      Update(connection, to);
    }
    if (direction.paused && direction.queued_bytes <= options_.direction_buffer_bytes / 2) {
      direction.paused = false;
      Update(connection, from);
    }
  }

  // Side `side` failed (a reset, a write that cannot go, a target that refuses): what waited for
  // it is dropped, its peer is read no more, and the peer gets a reset after the data that came
  // before it. May close the connection.
  void Broken(Connection& connection, int side) {
    if (connection.broken[static_cast<std::size_t>(side)]) return;
    connection.broken[static_cast<std::size_t>(side)] = true;
    const int peer = 1 - side;
    Direction& towards = connection.directions[static_cast<std::size_t>(peer)];
    towards.chunks.clear();
    towards.queued_bytes = 0;
    towards.finished = true;
    towards.waiting_writable = false;
    towards.source_ended = true;
    Direction& from = connection.directions[static_cast<std::size_t>(side)];
    from.source_ended = true;
    if (from.finished) {
      Close(connection, -1);
      return;
    }
    Enqueue(connection, side, ChunkKind::kReset, nullptr, 0);
    Update(connection, 0);
    Update(connection, 1);
  }

  // The epoll interest of one side, from what its directions need now. A side that needs nothing
  // leaves the set: a socket shut both ways would otherwise report a hang-up on every wait.
  void Update(Connection& connection, int side) {
    const auto index = static_cast<std::size_t>(side);
    std::uint32_t wanted = 0;
    if (side == 1 && !connection.target_connected) {
      if (!connection.broken[1]) wanted = EPOLLOUT;
    } else {
      const Direction& from = connection.directions[index];
      if (!from.source_ended && !from.paused) wanted |= EPOLLIN;
      if (connection.directions[1 - index].waiting_writable) wanted |= EPOLLOUT;
    }
    const int fd = connection.sides[index].get();
    if (fd < 0) return;
    epoll_event event{};
    event.events = wanted;
    event.data.u64 = connection.id << 1 | static_cast<std::uint64_t>(side);
    if (wanted == 0) {
      if (connection.registered[index]) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
      connection.registered[index] = false;
    } else if (!connection.registered[index]) {
      if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0) connection.registered[index] = true;
    } else if (wanted != connection.interest[index]) {
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event);
    }
    connection.interest[index] = wanted;
  }

  // Ends the connection; a side named in `reset_side` gets a reset instead of a close.
  void Close(Connection& connection, int reset_side) {
    for (std::size_t index = 0; index < 2; ++index) {
      if (connection.registered[index])
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection.sides[index].get(), nullptr);
    }
    if (reset_side >= 0) {
      const linger hard_close{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(connection.sides[static_cast<std::size_t>(reset_side)].get(), SOL_SOCKET, SO_LINGER, &hard_close,
                   sizeof hard_close);
    }
    const std::uint64_t id = connection.id;
    Log((reset_side >= 0 ? "reset " : "closed ") + std::to_string(id));
    connections_.erase(id);
    --link_.open_;
    if (accept_paused_ && Watch(listener_.get(), kListenTag)) accept_paused_ = false;
  }

  const SlowLinkOptions options_;
  const LinkLog log_;
  SlowLink& link_;
  Address target_;
  FileDescriptor listener_;
  FileDescriptor epoll_;
  FileDescriptor wake_;
  std::vector<char> buffer_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  std::uint64_t next_id_ = 1;
  bool accept_paused_ = false;
  bool stopping_ = false;
};

std::expected<std::unique_ptr<SlowLink>, std::string> SlowLink::Start(const SlowLinkOptions& options, LinkLog log) {
  auto link = std::unique_ptr<SlowLink>(new SlowLink());
  link->loop_ = std::make_unique<Loop>(options, std::move(log), *link);
  const auto port = link->loop_->Open();
  if (!port) return std::unexpected(port.error());
  link->port_ = *port;
  link->thread_ = std::jthread([loop = link->loop_.get()] { loop->Run(); });
  return link;
}

SlowLink::~SlowLink() {
  if (thread_.joinable()) {
    loop_->Wake();
    thread_.join();
  }
}

}  // namespace voq::testing::slowlink
