// The HTTP/1.1 server over Boost.Beast: one thread per connection with blocking I/O, which keeps
// handlers simple (they may block, stream and wait on contexts) and shutdown explicit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>  // Asio 1.74 needs it before its own headers under C++23.

#include "internal/base/file.h"
#include "internal/plainlog/plainlog.h"
#include "internal/task/task_group.h"
#include "internal/web/body_budget.h"
#include "internal/web/request_log.h"
#include "internal/web/text.h"
#include "internal/web/web.h"
#include "internal/web/websocket_accept.h"

namespace voq::internal::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using Socket = asio::generic::stream_protocol::socket;

using base::ErrnoText;

std::string HttpDate() {
  thread_local std::time_t cached_second = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[64];
    std::strftime(buffer, sizeof(buffer), "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cached = buffer;
    cached_second = now;
  }
  return cached;
}

bool BodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

// Reply headers as they may go on the wire: a name that is no token is dropped, and a line break
// in a value becomes a blank, so that nothing a handler copies from a request starts a header.
bool ValidHeaderName(std::string_view name) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  if (name.empty()) return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 32 || byte >= 127 || kSeparators.find(c) != std::string_view::npos) return false;
  }
  return true;
}

std::string SafeHeaderValue(std::string_view value) {
  std::string safe(value);
  for (char& c : safe) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return safe;
}

// Copies a handler's reply headers into a Beast header. Beast keeps only 64 KiB per field and
// throws std::length_error beyond it.
template <class Fields>
std::string CopyReplyHeaders(const Headers& headers, Fields& fields) {
  std::string connection;
  for (const auto& [name, value] : headers) {
    if (!ValidHeaderName(name)) continue;
    std::string safe = SafeHeaderValue(value);
    if (EqualFold(name, "Connection")) {
      connection = safe;
      continue;
    }
    fields.insert(name, safe);
  }
  return connection;
}

// Settles the Connection header: a handler's own value stays when the connection is kept, and a
// handler that asks to close gets its way. Beast rewrites the field in keep_alive(), so the
// handler's value goes in afterwards.
template <class Message>
void SetConnection(Message& message, const std::string& handler_value, bool& keep_alive) {
  if (detail::HasToken(handler_value, "close")) keep_alive = false;
  message.keep_alive(keep_alive);
  if (keep_alive && !handler_value.empty()) message.set(http::field::connection, handler_value);
}

// A request body in one string that grows only up to its route's bound: a chunked body grows as its
// chunks come, doubling at most up to the bound, so that what it holds stays within the share of
// the body budget that it took (the bound). One with a length takes exactly that at once.
struct BoundedBody {
  struct value_type {
    std::string text;
    std::size_t limit = std::numeric_limits<std::size_t>::max();
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>& /*head*/, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (!length) return;
      if (*length > body_.limit) {
        ec = http::error::body_limit;
        return;
      }
      body_.text.reserve(static_cast<std::size_t>(*length));
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::string& text = body_.text;
      const std::size_t extra = asio::buffer_size(buffers);
      const std::size_t size = text.size();
      if (extra > body_.limit - size) {
        ec = http::error::body_limit;
        return 0;
      }
      if (size + extra > text.capacity()) {
        // A string that grows doubles past the bound on its own; a fresh one takes what it is given.
        std::string grown;
        grown.reserve(std::min(body_.limit, std::max(size + extra, 2 * text.capacity())));
        grown.append(text);
        text.swap(grown);
      }
      text.resize(size + extra);
      asio::buffer_copy(asio::buffer(text.data() + size, extra), buffers);
      ec = {};
      return extra;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// A head holds no more than this many fields (a chunked body's trailer fields count with them).
// Beast stores each field on its own, at several times the size of a short field on the wire,
// so the bound on the head's bytes alone would let a head of tiny fields take far more.
constexpr std::size_t kMaxHeaderFields = 100;

// Beast's request parser, counting the fields it stores.
class RequestParser final : public http::request_parser<BoundedBody> {
 private:
  void on_field_impl(http::field name, std::string_view name_string, std::string_view value,
                     beast::error_code& ec) override {
    if (++fields_ > kMaxHeaderFields) {
      ec = http::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }

  std::size_t fields_ = 0;
};

// The transfer codings of a request. Only chunked is known, exactly once and last; anything else
// would leave the body's end in doubt (and a following request open to smuggling).
http::status CheckTransferEncoding(const RequestParser::value_type& message) {
  bool present = false;
  int chunked = 0;
  bool unknown = false;
  const auto [first, last] = message.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    present = true;
    std::string_view list = field->value();
    while (!list.empty()) {
      const auto comma = list.find(',');
      const std::string_view coding = base::TrimSet(list.substr(0, comma), detail::kBlanks);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      if (coding.empty()) continue;
      if (EqualFold(coding, "chunked")) {
        ++chunked;
      } else {
        unknown = true;
      }
    }
  }
  if (!present) return http::status::ok;
  if (unknown) return http::status::not_implemented;
  if (chunked != 1) return http::status::bad_request;
  return http::status::ok;
}

// What waits in a connection's socket, looked at without taking it.
enum class Inbound { kNothing, kData, kEnd };

Inbound PeekInbound(int fd) {
  for (;;) {
    char byte = 0;
    const auto got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) return Inbound::kData;
    if (got == 0) return Inbound::kEnd;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Inbound::kNothing;
    return Inbound::kEnd;  // reset: nothing more comes either
  }
}

// The bytes of a request's head (request line and fields): far more than any client of these
// APIs sends (curl a few hundred bytes, a proxy in front of a browser its cookies), and the most
// that the connection's read buffer holds, so that what a connection holds while a head arrives is
// bounded too. Beast's own per-field limit of 64 KiB lies just above it.
constexpr std::size_t kHeaderLimit = std::size_t{64} << 10;
// A read buffer that a large head has grown is given back once its request has been read; an
// ordinary one stays for the next request.
constexpr std::size_t kKeptReadBuffer = std::size_t{8} << 10;
// Enough for every local client at once, far below a service's usual task limit.
constexpr std::size_t kDefaultMaxConnections = 256;
constexpr std::size_t kDefaultMaxStreams = 256;
// Far more than any settings body or value takes; routes that take uploads set their own bound.
constexpr std::size_t kDefaultBodyLimit = std::size_t{1} << 20;
// The bodies of all connections at once: ten uploads of a VPN profile, or two of the largest
// messages, while the uploads beyond wait unread; small bodies never wait (see BodyBudget).
constexpr std::size_t kDefaultBodyBudget = std::size_t{16} << 20;
// A local client sends a whole request in milliseconds; one that takes this long is stalled.
constexpr std::chrono::milliseconds kDefaultReadTimeout{20'000};
// How long a request must have been arriving before it may give way at the connection limit.
constexpr std::chrono::milliseconds kReaderGrace{1'000};
// How long a refused upload's remainder is read and dropped, so that a client still sending reads
// its answer before the connection closes (closing on unread data breaks its next write instead).
constexpr std::chrono::milliseconds kRefusalLinger{2'000};
// How long a body that has taken its share of the budget may take to begin: the client's answer to
// its go-ahead, or to the share at all. Past it the body must keep its pace (see PacedSocket).
constexpr std::chrono::milliseconds kPaceGrace{1'000};
// How often a body behind its pace looks whether another body waits for room.
constexpr std::chrono::milliseconds kPaceRecheck{200};

using Clock = std::chrono::steady_clock;

// The connection's socket as a large body is read from it. Such a body holds a share of the body
// budget that others may wait for: it keeps that share only while it arrives at least at the pace
// that brings the whole share within the read time-out, evenly from the end of a moment of grace,
// or while no other body waits. Otherwise the read ends with beast::error::timeout, and the next
// in line gets its turn: a client that sends a byte now and then no longer holds the budget to
// the read time-out. A client that sends at any real speed is far ahead of that pace.
class PacedSocket {
 public:
  // `received` is the body as far as it has been read; `share` what it holds of the budget.
  PacedSocket(Socket& socket, const BodyBudget& bodies, const std::string& received, std::size_t share,
              Clock::time_point start, Clock::duration timeout)
      : socket_(socket),
        bodies_(bodies),
        received_(received),
        share_(std::max<std::size_t>(share, 1)),
        start_(start),
        grace_(std::min<Clock::duration>(kPaceGrace, timeout)),
        pace_span_(timeout - grace_) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    if (!wait_in_pace(ec)) return 0;
    return socket_.read_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t got = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return got;
  }

 private:
  // When the body falls behind its pace unless more of it arrives.
  [[nodiscard]] Clock::time_point due() const {
    const double done = std::min(1.0, static_cast<double>(received_.size()) / static_cast<double>(share_));
    return start_ + grace_ + std::chrono::duration_cast<Clock::duration>(pace_span_ * done);
  }

  // Waits until the socket has something to read (data, its end, an error). False, with the
  // time-out, once the body is behind its pace while another body waits for room.
  bool wait_in_pace(beast::error_code& ec) {
    const int fd = socket_.native_handle();
    for (;;) {
      Clock::duration wait = due() - Clock::now();
      if (wait <= Clock::duration::zero()) {
        if (bodies_.waiting() > 0) {
          ec = beast::error::timeout;
          return false;
        }
        wait = kPaceRecheck;
      }
      pollfd pending{fd, POLLIN, 0};
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
      const int ready =
          ::poll(&pending, 1, static_cast<int>(std::min<std::int64_t>(ms, std::numeric_limits<int>::max())));
      if (ready < 0 && errno == EINTR) continue;
      if (ready != 0) return true;
    }
  }

  Socket& socket_;
  const BodyBudget& bodies_;
  const std::string& received_;
  const std::size_t share_;
  const Clock::time_point start_;
  const Clock::duration grace_;
  const Clock::duration pace_span_;
};

}  // namespace

class Connection;

struct Server::Impl {
  struct Listener {
    int fd = -1;
    bool is_unix = false;
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    std::thread thread;
  };

  explicit Impl(std::shared_ptr<Router> r)
      : router(std::move(r)), base(task::Context::WithCancel(task::Context::Background())) {
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void start_listener(Listener& listener);
  void accept_loop(Listener& listener);
  // Waits until one more connection may be served, closing an idle one to make room when it can,
  // and reserves that place (so that two listeners cannot both take the last one). False once
  // the server stops.
  bool make_room();
  void evict_idle_locked();
  // Starts serving an accepted socket on a thread of its own, in the place that make_room
  // reserved. Throws when that thread cannot start; the socket is closed then.
  void serve(int fd, bool is_unix, const sockaddr_storage& address);
  void release_place() {
    std::lock_guard lock(mutex);
    --reserved;
    changed.notify_all();
  }
  // A connection begins serving a stream: it leaves the connection limit while the stream lasts.
  // False when the stream limit is reached.
  bool enter_stream() {
    std::lock_guard lock(mutex);
    if (streams >= max_streams.load()) return false;
    ++streams;
    changed.notify_all();
    return true;
  }
  void leave_stream() {
    std::lock_guard lock(mutex);
    --streams;
    changed.notify_all();
  }
  // Closes every request that has been arriving for longer than the read time-out, until the
  // server stops.
  void watch_reads();

  std::shared_ptr<Router> router;
  asio::io_context io;
  task::ContextPtr base;
  int wake_fd = -1;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::set<Connection*> connections;
  // Places taken by accept loops for connections not yet in the table.
  std::size_t reserved = 0;
  // Connections of the table that serve a stream or a WebSocket.
  std::size_t streams = 0;
  // Read on every request: atomics keep the connections off the lock.
  std::atomic<std::size_t> active{0};
  std::atomic<std::size_t> body_limit{kDefaultBodyLimit};
  std::atomic<Clock::duration> read_timeout{kDefaultReadTimeout};
  std::atomic<std::size_t> max_connections{kDefaultMaxConnections};
  std::atomic<std::size_t> max_streams{kDefaultMaxStreams};
  std::atomic<bool> shutting_down{false};
  BodyBudget bodies{kDefaultBodyBudget, kSmallBody};
  int tcp_port = 0;
  bool started = false;
  bool finished = false;
  bool reads_watched = true;

  task::TaskGroup connection_threads;
  std::condition_variable read_watch_wake;
  std::thread read_watch;
};

class Connection final : public detail::Exchange {
 public:
  enum class Idleness { kBusy, kIdle, kReading, kLeaving };
  // Why a request that was still arriving was cut off.
  enum class Cut { kNone, kTimedOut, kEvicted };

  Connection(Server::Impl& server, int fd, int family, std::string remote)
      : server_(server),
        fd_(fd),
        family_(family),
        socket_(server.io, asio::generic::stream_protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP), fd),
        remote_(std::move(remote)),
        idle_since_(std::chrono::steady_clock::now()) {}

  ~Connection() override {
    stop_watcher();
    close();
  }

  void run();

  // Called by the server under its own lock: ends the connection's I/O from outside. A request
  // that arrives after this is not served.
  void interrupt(bool only_when_idle) {
    std::lock_guard lock(mutex_);
    if (closed_ || hijacked_) return;
    if (only_when_idle && !idle_) return;
    closing_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

  // Called by the server under its own lock. Idle means waiting for a request of which nothing
  // has arrived, neither in the socket nor in the read buffer; reading, that a request has begun
  // to arrive and is not whole yet. `since` then tells since when. A connection whose client has
  // hung up without a new request is leaving, not busy: its thread sees the end at once and
  // frees its place.
  Idleness idleness(Clock::time_point& since) {
    std::lock_guard lock(mutex_);
    const Idleness state = idleness_locked();
    if (state == Idleness::kIdle) since = idle_since_;
    if (state == Idleness::kReading) since = *reading_since_;
    return state;
  }

  // When the request now arriving began; nullopt when none is arriving.
  std::optional<Clock::time_point> reading_since() {
    std::lock_guard lock(mutex_);
    if (closing_ || closed_) return std::nullopt;
    return reading_since_;
  }

  // Called by the server under its own lock: ends the reading of a request that has not arrived
  // whole. Only the receiving side is shut, so that the connection's thread, whose read ends at
  // once, can still tell the client why. False when no request was arriving any more.
  bool cut_read(Cut why) {
    {
      std::lock_guard lock(mutex_);
      if (closing_ || closed_ || !reading_since_) return false;
      closing_ = true;
      cut_ = why;
      read_cut_ = true;
      ::shutdown(fd_, SHUT_RD);
    }
    // A body that waits for its share of the budget gives up now.
    server_.bodies.wake();
    return true;
  }

  // Called by the server under its own lock: a server may close a connection between requests
  // at any time. The look and the close are one step under the connection's lock, and the
  // connection's thread takes the first byte of a request only under that lock too, so a request
  // that has begun is never cut off. False when the connection was no longer idle.
  bool evict() {
    std::lock_guard lock(mutex_);
    if (idleness_locked() != Idleness::kIdle) return false;
    closing_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    return true;
  }

  bool begin_stream(int status, const Headers& headers) override;
  bool write_chunk(std::string_view data) override;
  std::unique_ptr<WebSocket> upgrade(Call& call) override;
  void watch_client(const task::ContextPtr& call_context) override;

 private:
  Idleness idleness_locked() {
    if (closing_ || closed_) return Idleness::kLeaving;
    if (reading_since_) return Idleness::kReading;
    if (hijacked_ || !idle_) return Idleness::kBusy;
    switch (PeekInbound(fd_)) {
      case Inbound::kData:
        return Idleness::kBusy;  // its thread is about to take the request
      case Inbound::kEnd:
        return Idleness::kLeaving;
      case Inbound::kNothing:
        break;
    }
    return Idleness::kIdle;
  }
  bool await_request();
  // Reads, admits and serves one request. False when the connection ends with it.
  bool handle_one(bool& keep_alive);
  // The steps of a request, each with its own bounds. Each answers what it refuses itself and
  // returns false then.
  //   read_head: the head, within kHeaderLimit bytes and kMaxHeaderFields fields (431 past them).
  //   take_request: the request the head names, and its body when a route reads one: within the
  //     route's bound (413), with a share of the body budget taken in turn (admit_body) and read
  //     at its pace (read_body).
  //   dispatch: the handlers, and the answer or stream they make.
  bool read_head(RequestParser& parser);
  bool take_request(RequestParser& parser, Request& request, BodyBudget::Hold& hold, bool& keep_alive);
  bool admit_body(RequestParser& parser, std::size_t body_limit, BodyBudget::Hold& hold);
  bool read_body(RequestParser& parser, BodyBudget::Hold& hold, Clock::time_point admitted);
  bool dispatch(Request request, bool body_left, bool& keep_alive);
  // Gives back the read buffer's memory beyond what an ordinary request needs, keeping what it
  // holds of the next request.
  void trim_read_buffer() {
    if (buffer_.capacity() > kKeptReadBuffer) buffer_.shrink_to_fit();
  }
  // The request has arrived whole (or failed): its reading is no longer timed. The reason it was
  // cut off, if it was.
  Cut end_reading() {
    std::lock_guard lock(mutex_);
    reading_since_.reset();
    return cut_;
  }
  // A request that has waited for its body's share of the budget is timed afresh from now, which
  // it returns.
  Clock::time_point restart_reading() {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (reading_since_) reading_since_ = now;
    return now;
  }
  // Answers a request that was cut off while it arrived.
  void write_cut(Cut why);
  // After an answer that refuses a body the client is still sending: tells the client that no more
  // comes, then reads and drops what it sends until it stops or kRefusalLinger has passed. Nothing
  // of it is kept.
  void linger_after_refusal();
  bool write_response(Call& call, bool& keep_alive);
  void write_error(http::status status, std::string_view body,
                   std::string_view content_type = "text/plain; charset=utf-8");
  void stop_watcher();
  void close() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    if (hijacked_) return;
    beast::error_code ec;
    socket_.shutdown(Socket::shutdown_both, ec);
    socket_.close(ec);
  }

  Server::Impl& server_;
  const int fd_;
  const int family_;
  Socket socket_;
  const std::string remote_;
  // Never more than a whole head: bodies pass through it in pieces.
  beast::flat_buffer buffer_{kHeaderLimit};
  int version_ = 11;
  bool request_keep_alive_ = true;
  bool stream_chunked_ = true;
  bool stream_keep_alive_ = false;

  std::mutex mutex_;
  // Waiting for a request of which nothing has been taken from the socket yet.
  bool idle_ = true;
  // A new connection counts as idle from its start, so that it is the last to make room.
  Clock::time_point idle_since_;
  // Set from a request's first byte until its head and body have arrived.
  std::optional<Clock::time_point> reading_since_;
  Cut cut_ = Cut::kNone;
  // cut_ is set; read without the lock by a body waiting for its share of the budget.
  std::atomic<bool> read_cut_{false};
  // This connection's stream counts against the stream limit (the connection's thread only).
  bool stream_counted_ = false;
  // Evicted or interrupted: it serves no further request.
  bool closing_ = false;
  bool closed_ = false;
  bool hijacked_ = false;

  std::thread watcher_;
  int watcher_wake_ = -1;
};

void Connection::run() {
  for (;;) {
    bool waiting = false;
    {
      std::lock_guard lock(mutex_);
      // A request that came in the same read as the last one has begun already.
      idle_ = buffer_.size() == 0;
      idle_since_ = Clock::now();
      if (!idle_) reading_since_ = idle_since_;
      waiting = idle_;
    }
    // Either this look sees the shutdown, or the shutdown's sweep sees this connection idle.
    if (server_.shutting_down) break;
    if (waiting && !await_request()) break;
    bool keep_alive = false;
    if (!handle_one(keep_alive) || !keep_alive) break;
  }
  close();
}

// Waits for the first byte of the next request and marks the connection busy before any of it
// is read: a read that took bytes from the socket while the connection still looked idle would
// let eviction cut off a request that had arrived. False when the client has gone or the
// connection was closed from outside.
bool Connection::await_request() {
  for (;;) {
    // One blocking look serves as the wait: it returns with the first byte of a request (left in
    // the socket), with the client's end, or when an interrupt or eviction shut the socket down.
    char byte = 0;
    const auto got = ::recv(fd_, &byte, 1, MSG_PEEK);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Only a socket in non-blocking mode answers so: wait for it instead.
      pollfd pending{fd_, POLLIN, 0};
      if (::poll(&pending, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    std::lock_guard lock(mutex_);
    if (closing_ || got <= 0) return false;
    idle_ = false;
    reading_since_ = Clock::now();
    return true;
  }
}

bool Connection::handle_one(bool& keep_alive) {
  // Whatever ends this request, its reading is no longer timed afterwards.
  struct ReadingGuard {
    Connection& connection;
    ~ReadingGuard() { (void)connection.end_reading(); }
  } reading_guard{*this};
  // A request whose head has arrived is in progress: a shutdown waits for its answer.
  struct ActiveGuard {
    Server::Impl& server;
    explicit ActiveGuard(Server::Impl& s) : server(s) { ++server.active; }
    ActiveGuard(const ActiveGuard&) = delete;
    ActiveGuard& operator=(const ActiveGuard&) = delete;
    ~ActiveGuard() {
      if (--server.active == 0 && server.shutting_down) {
        std::lock_guard lock(server.mutex);
        server.changed.notify_all();
      }
    }
  };
  std::optional<ActiveGuard> active;
  Request request;
  // The body's share of the budget goes once the call that holds the body has ended.
  BodyBudget::Hold hold;
  bool body_left = false;
  {
    // The parser, and the head it holds, go before the request is served.
    RequestParser parser;
    if (!read_head(parser)) return false;
    active.emplace(server_);
    if (!take_request(parser, request, hold, keep_alive)) return false;
    body_left = !parser.is_done();
  }
  trim_read_buffer();
  return dispatch(std::move(request), body_left, keep_alive);
}

bool Connection::read_head(RequestParser& parser) {
  parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
  // The body's bound belongs to the route, known only once the head is in: no bound before.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  beast::error_code ec;
  try {
    http::read_header(socket_, buffer_, parser, ec);
  } catch (const std::length_error&) {
    // Beast keeps at most 64 KiB per field and throws beyond it.
    ec = http::error::header_limit;
  }
  if (!ec) return true;
  if (const Cut why = end_reading(); why != Cut::kNone) {
    write_cut(why);
  } else if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    // What arrived of the head goes before the client, which may still be sending it, reads its
    // answer.
    parser.get().clear();
    buffer_.clear();
    buffer_.shrink_to_fit();
    write_error(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
    linger_after_refusal();
  } else if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
             ec != http::error::end_of_stream && ec != http::error::partial_message) {
    write_error(http::status::bad_request, "400 Bad Request");
  }
  return false;
}

bool Connection::take_request(RequestParser& parser, Request& request, BodyBudget::Hold& hold, bool& keep_alive) {
  auto& message = parser.get();
  if (const auto coding = CheckTransferEncoding(message); coding != http::status::ok) {
    write_error(coding, coding == http::status::not_implemented ? "Unsupported transfer encoding" : "400 Bad Request");
    return false;
  }
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  const auto question = request.target.find('?');
  auto path = PathUnescape(std::string_view(request.target).substr(0, question));
  if (request.target.empty() || request.target.front() != '/' || !path) {
    write_error(http::status::bad_request, "400 Bad Request");
    return false;
  }
  request.path = std::move(*path);

  const Router::BodyUse use = server_.router->body_use(request.method, request.path);
  const bool body_follows = !parser.is_done();
  if (!use.read) {
    // Nothing would read the body: the answer goes without it, and the connection closes after it
    // (what is left of the body would otherwise be taken for the next request).
    (void)end_reading();
  } else {
    // The route the head names bounds its body: a body it cannot take is refused before any of it
    // is read (and before the client is told to go on sending it), a chunked one as soon as it
    // grows past the bound.
    const std::size_t body_limit = use.limit.value_or(server_.body_limit);
    if (const auto length = parser.content_length(); length && *length > body_limit) {
      write_error(http::status::payload_too_large, "413 Request Entity Too Large");
      linger_after_refusal();
      return false;
    }
    parser.body_limit(body_limit);
    Clock::time_point admitted = Clock::now();
    if (body_follows) {
      if (!admit_body(parser, body_limit, hold)) return false;
      // The wait was the server's: the body's own arrival is timed from here.
      admitted = restart_reading();
    }
    if (!read_body(parser, hold, admitted)) return false;
  }

  if (question != std::string::npos) request.raw_query = request.target.substr(question + 1);
  request.version = static_cast<int>(message.version());
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = std::move(message.body().text);
  request.remote_address = remote_;
  // A body that nobody read is still on its way: the connection cannot serve another request.
  keep_alive = message.keep_alive() && parser.is_done();
  return true;
}

bool Connection::admit_body(RequestParser& parser, std::size_t body_limit, BodyBudget::Hold& hold) {
  auto& message = parser.get();
  // A chunked body may grow to the bound: it takes that much, and gives back the rest once read.
  const auto length = parser.content_length();
  hold = server_.bodies.take(length ? static_cast<std::size_t>(*length) : body_limit,
                             [this] { return read_cut_.load() || server_.shutting_down.load(); });
  if (!hold) {
    // Its read time-out passed while it waited, or the server made room or stops: the server was
    // busy, not the client slow.
    (void)end_reading();
    write_cut(Cut::kEvicted);
    return false;
  }
  message.body().limit = body_limit;

  // A client that has begun to send its body anyway (its wait for the go-ahead ran out while the
  // body waited for its share) is not told to go on: some take a late go-ahead for the answer,
  // and a server may leave it out once the body has begun to arrive.
  const auto expect = message[http::field::expect];
  const bool begun = buffer_.size() != 0 || PeekInbound(fd_) != Inbound::kNothing;
  if (!begun && !expect.empty() && EqualFold(expect, "100-continue") && message.version() == 11) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    beast::error_code ec;
    asio::write(socket_, asio::buffer(kContinue.data(), kContinue.size()), ec);
    if (ec) return false;
  }
  return true;
}

bool Connection::read_body(RequestParser& parser, BodyBudget::Hold& hold, Clock::time_point admitted) {
  auto& message = parser.get();
  beast::error_code ec;
  if (hold.large()) {
    // In larger pieces than a head is read in: each piece costs a look at the pace too.
    buffer_.reserve(kKeptReadBuffer);
    PacedSocket paced(socket_, server_.bodies, message.body().text, hold.bytes(), admitted,
                      server_.read_timeout.load());
    http::read(paced, buffer_, parser, ec);
  } else {
    http::read(socket_, buffer_, parser, ec);
  }
  if (const Cut why = end_reading(); why != Cut::kNone) {
    // Cut off while it arrived; a request that came whole all the same is still served.
    if (ec || !parser.is_done()) {
      write_cut(why);
      return false;
    }
  } else if (ec) {
    // What came of the body, and its share of the budget, go before the answer.
    message.body().text = std::string();
    hold.release();
    if (ec == beast::error::timeout) {
      // Behind its pace while others wait for its share: too slow to keep it.
      write_error(http::status::request_timeout, "408 Request Timeout");
    } else if (ec == http::error::body_limit) {
      write_error(http::status::payload_too_large, "413 Request Entity Too Large");
      linger_after_refusal();
    } else if (ec == http::error::header_limit) {
      // Trailer fields beyond what a head may hold.
      write_error(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
    } else if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
      // No handler sees a body that did not arrive whole.
      const std::string reason = ec == http::error::partial_message || ec == http::error::end_of_stream
                                     ? "unexpected EOF"
                                     : "malformed chunked encoding";
      write_error(http::status::bad_request, R"({"data":"read request body failed, error: )" + reason + "\"}",
                  "application/json; charset=utf-8");
    }
    return false;
  }
  hold.keep(message.body().text.capacity());
  return true;
}

bool Connection::dispatch(Request request, bool body_left, bool& keep_alive) {
  version_ = request.version;
  request_keep_alive_ = keep_alive;
  // A stream's place in the stream limit goes whatever ends the handler.
  struct StreamGuard {
    Connection& connection;
    ~StreamGuard() {
      if (!connection.stream_counted_) return;
      connection.stream_counted_ = false;
      connection.server_.leave_stream();
    }
  } stream_guard{*this};
  Call call(std::move(request), this, server_.base);
  server_.router->serve(call);

  if (call.upgraded()) {
    stop_watcher();
    keep_alive = false;
    return true;
  }
  {
    // A request cut off after it had arrived whole was served; the connection ends with it.
    std::lock_guard lock(mutex_);
    if (cut_ != Cut::kNone) keep_alive = false;
  }
  if (server_.shutting_down) keep_alive = false;
  if (call.streaming()) {
    stop_watcher();
    bool ok = call.write_chunk("");  // false when the stream broke
    if (ok && stream_chunked_) {
      beast::error_code ec;
      asio::write(socket_, http::make_chunk_last(), ec);
      ok = !ec;
    }
    keep_alive = keep_alive && ok && stream_keep_alive_;
    return ok;
  }
  // A handler that asked to learn of its client's leave is done with it.
  stop_watcher();
  const bool written = write_response(call, keep_alive);
  // The client may still be sending the body nobody read: it reads its answer before the close.
  if (written && body_left) linger_after_refusal();
  return written;
}

bool Connection::write_response(Call& call, bool& keep_alive) {
  http::response<http::string_body> response;
  response.version(version_ == 10 ? 10 : 11);
  response.result(static_cast<unsigned>(call.status()));
  std::string connection;
  try {
    connection = CopyReplyHeaders(call.reply_headers(), response);
  } catch (const std::length_error&) {
    plainlog::Print("http: reply header too large for " + call.request().method + " " + call.request().target);
    write_error(http::status::internal_server_error, "500 Internal Server Error");
    keep_alive = false;
    return false;
  }
  response.set(http::field::date, HttpDate());
  if (BodyAllowed(call.status())) {
    response.body() = call.reply_body();
    if (response.find(http::field::content_type) == response.end() && !response.body().empty()) {
      response.set(http::field::content_type, "text/plain; charset=utf-8");
    }
  }
  SetConnection(response, connection, keep_alive);
  response.prepare_payload();
  beast::error_code ec;
  http::write(socket_, response, ec);
  return !ec;
}

void Connection::write_error(http::status status, std::string_view body, std::string_view content_type) {
  http::response<http::string_body> response{status, 11};
  response.set(http::field::content_type, content_type);
  response.set(http::field::connection, "close");
  response.body() = std::string(body);
  response.prepare_payload();
  beast::error_code ec;
  http::write(socket_, response, ec);
}

void Connection::linger_after_refusal() {
  ::shutdown(fd_, SHUT_WR);
  const auto deadline = Clock::now() + kRefusalLinger;
  char scrap[16 << 10];
  while (!server_.shutting_down) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    // In slices, so that a shutdown does not wait for the rest of the time.
    pollfd pending{fd_, POLLIN, 0};
    const int ready = ::poll(&pending, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    const auto got = ::recv(fd_, scrap, sizeof scrap, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return;
  }
}

void Connection::write_cut(Cut why) {
  if (why == Cut::kTimedOut) {
    write_error(http::status::request_timeout, "408 Request Timeout");
  } else {
    write_error(http::status::service_unavailable, "503 Service Unavailable");
  }
}

bool Connection::begin_stream(int status, const Headers& headers) {
  if (!stream_counted_) {
    if (!server_.enter_stream()) {
      plainlog::Print("http: too many streams open; one more refused");
      write_error(http::status::service_unavailable, "503 Service Unavailable");
      stream_keep_alive_ = false;
      return false;
    }
    stream_counted_ = true;
  }
  http::response<http::empty_body> response;
  response.version(version_ == 10 ? 10 : 11);
  response.result(static_cast<unsigned>(status));
  // An HTTP/1.0 client cannot take chunks: the body then runs until the connection closes.
  stream_chunked_ = version_ != 10;
  stream_keep_alive_ = stream_chunked_ && request_keep_alive_ && !server_.shutting_down;
  std::string connection;
  try {
    connection = CopyReplyHeaders(headers, response);
  } catch (const std::length_error&) {
    plainlog::Print("http: reply header too large for a stream");
    write_error(http::status::internal_server_error, "500 Internal Server Error");
    stream_keep_alive_ = false;
    return false;
  }
  response.set(http::field::date, HttpDate());
  if (stream_chunked_) response.chunked(true);
  SetConnection(response, connection, stream_keep_alive_);
  http::response_serializer<http::empty_body> serializer{response};
  beast::error_code ec;
  http::write_header(socket_, serializer, ec);
  return !ec;
}

bool Connection::write_chunk(std::string_view data) {
  beast::error_code ec;
  if (stream_chunked_) {
    asio::write(socket_, http::make_chunk(asio::buffer(data.data(), data.size())), ec);
  } else {
    asio::write(socket_, asio::buffer(data.data(), data.size()), ec);
  }
  return !ec;
}

void Connection::watch_client(const task::ContextPtr& call_context) {
  if (watcher_.joinable()) return;
  watcher_wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (watcher_wake_ < 0) return;
  try {
    watcher_ = std::thread([this, call_context] {
      // The client may send nothing while it reads the stream: any hang-up, reset or end of its
      // sending side means it has gone.
      for (;;) {
        pollfd fds[2] = {{fd_, POLLIN | POLLRDHUP, 0}, {watcher_wake_, POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
          call_context->cancel();
          return;
        }
        if (fds[0].revents & POLLIN) {
          char byte = 0;
          const auto got = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
          if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) call_context->cancel();
          // Data from the client (a pipelined request) is left for the next read.
          return;
        }
      }
    });
  } catch (const std::system_error& error) {
    // The stream still ends at its first failed write; it only learns of a silent leave later.
    plainlog::Print(std::string("http: cannot watch a streaming client: ") + error.what());
    ::close(watcher_wake_);
    watcher_wake_ = -1;
  }
}

void Connection::stop_watcher() {
  if (!watcher_.joinable()) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(watcher_wake_, &one, sizeof(one));
  watcher_.join();
  ::close(watcher_wake_);
  watcher_wake_ = -1;
}

std::unique_ptr<WebSocket> Connection::upgrade(Call& call) {
  stop_watcher();
  if (!stream_counted_) {
    if (!server_.enter_stream()) {
      plainlog::Print("http: too many streams open; a WebSocket refused");
      write_error(http::status::service_unavailable, "503 Service Unavailable");
      return nullptr;
    }
    stream_counted_ = true;
  }
  {
    std::lock_guard lock(mutex_);
    if (closed_) return nullptr;
    hijacked_ = true;
  }
  if (buffer_.size() != 0) {
    // The client spoke before it got the handshake answer; that is no WebSocket client.
    write_error(http::status::bad_request, "400 Bad Request");
    return nullptr;
  }
  const int fd = socket_.release();
  return detail::AcceptWebSocket(fd, family_, call.request(), call.context());
}

// ---- listeners ----

void Server::Impl::start_listener(Listener& listener) {
  listener.thread = std::thread([this, &listener] { accept_loop(listener); });
}

void Server::Impl::evict_idle_locked() {
  for (;;) {
    Connection* oldest = nullptr;
    Clock::time_point oldest_since;
    Connection* slowest = nullptr;
    Clock::time_point slowest_since;
    for (auto* connection : connections) {
      Clock::time_point since;
      switch (connection->idleness(since)) {
        case Connection::Idleness::kLeaving:
          return;  // its place frees soon: one connection makes room for one
        case Connection::Idleness::kIdle:
          if (!oldest || since < oldest_since) oldest = connection, oldest_since = since;
          break;
        case Connection::Idleness::kReading:
          if (!slowest || since < slowest_since) slowest = connection, slowest_since = since;
          break;
        case Connection::Idleness::kBusy:
          break;
      }
    }
    if (oldest) {
      // The oldest may have begun a request or lost its client since the look: look again.
      if (oldest->evict()) return;
      continue;
    }
    // No connection waits idle: a request that is still arriving after the grace is stalled (or
    // too slow to hold a place that others wait for), and the read time-out would end it anyway.
    const auto grace = std::min<Clock::duration>(kReaderGrace, read_timeout.load());
    if (!slowest || Clock::now() - slowest_since < grace || slowest->cut_read(Connection::Cut::kEvicted)) return;
  }
}

void Server::Impl::watch_reads() {
  std::unique_lock lock(mutex);
  while (reads_watched) {
    const auto now = Clock::now();
    const auto timeout = read_timeout.load();
    // Requests that begin later end later than this: a look then finds every deadline in time.
    auto next = now + timeout;
    for (auto* connection : connections) {
      const auto since = connection->reading_since();
      if (!since) continue;
      if (now - *since >= timeout) {
        (void)connection->cut_read(Connection::Cut::kTimedOut);
      } else {
        next = std::min(next, *since + timeout);
      }
    }
    read_watch_wake.wait_until(lock, next);
  }
}

bool Server::Impl::make_room() {
  std::unique_lock lock(mutex);
  // Connections serving streams hold no place: they have their own limit.
  while (!shutting_down && connections.size() - streams + reserved >= max_connections.load()) {
    evict_idle_locked();
    // A connection that ends wakes this at once; one that turns idle is seen on the next look.
    changed.wait_for(lock, std::chrono::milliseconds(50));
  }
  if (shutting_down) return false;
  ++reserved;
  return true;
}

namespace {

// The peer's address family and its "ip:port" (or "@" for a Unix socket peer).
std::pair<int, std::string> Peer(int fd, bool is_unix, const sockaddr_storage& address) {
  if (is_unix) return {AF_UNIX, "@"};
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  char host[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    return {AF_INET, std::string(host) + ":" + std::to_string(ntohs(in->sin_port))};
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
  return {address.ss_family, "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port))};
}

}  // namespace

void Server::Impl::serve(int fd, bool is_unix, const sockaddr_storage& address) {
  std::shared_ptr<Connection> connection;
  try {
    auto [family, remote] = Peer(fd, is_unix, address);
    connection = std::make_shared<Connection>(*this, fd, family, std::move(remote));
  } catch (...) {
    ::close(fd);
    release_place();
    throw;
  }
  Connection* raw = connection.get();
  {
    std::lock_guard lock(mutex);
    --reserved;
    if (shutting_down) return;  // the connection's destructor closes it
    connections.insert(raw);
  }
  // The table entry goes whatever ends the connection, before the connection itself is freed.
  struct Unregister {
    Server::Impl& server;
    Connection* connection;
    ~Unregister() {
      std::lock_guard lock(server.mutex);
      server.connections.erase(connection);
      server.changed.notify_all();
    }
  };
  try {
    connection_threads.spawn([this, connection] {
      Unregister unregister{*this, connection.get()};
      try {
        connection->run();
      } catch (const std::exception& error) {
        plainlog::Print(std::string("http: connection ended by an error: ") + error.what());
      } catch (...) {
        plainlog::Print("http: connection ended by an unknown error");
      }
    });
  } catch (...) {
    Unregister unregister{*this, raw};
    throw;
  }
}

void Server::Impl::accept_loop(Listener& listener) {
  int backoff_ms = 0;
  const auto back_off = [&] { backoff_ms = backoff_ms == 0 ? 5 : std::min(backoff_ms * 2, 1000); };
  for (;;) {
    pollfd fds[2] = {{listener.fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, backoff_ms > 0 ? backoff_ms : -1);
    if (n < 0 && errno != EINTR) return;
    if (n > 0 && fds[1].revents != 0) return;
    if (!make_room()) return;
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    const int fd = ::accept4(listener.fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      release_place();
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        // Out of descriptors: wait a little, as any long-running server must, instead of spinning.
        back_off();
        plainlog::Print("http: Accept error: " + ErrnoText(error) + "; retrying in " + std::to_string(backoff_ms) +
                        "ms");
      }
      continue;
    }
    try {
      serve(fd, listener.is_unix, address);
      backoff_ms = 0;
    } catch (const std::exception& error) {
      // Out of threads (a task limit) or memory: this connection is refused, the server lives, and
      // the next ones wait in the backlog a little instead of failing the same way at once.
      back_off();
      plainlog::Print(std::string("http: cannot serve a connection: ") + error.what() + "; refused, retrying in " +
                      std::to_string(backoff_ms) + "ms");
    }
  }
}

// ---- Server ----

Server::Server(std::shared_ptr<Router> router) : impl_(std::make_unique<Impl>(std::move(router))) {}

Server::~Server() {
  bool finished = false;
  {
    std::lock_guard lock(impl_->mutex);
    finished = impl_->finished;
  }
  if (!finished) {
    auto now = task::Context::WithCancel(task::Context::Background());
    now->cancel();
    (void)shutdown(now);
  }
}

void Server::set_body_limit(std::size_t bytes) {
  impl_->body_limit = bytes;
}

void Server::set_body_budget(std::size_t bytes) {
  impl_->bodies.set_total(bytes);
}

void Server::set_read_timeout(std::chrono::milliseconds timeout) {
  impl_->read_timeout = std::max<Clock::duration>(timeout, std::chrono::milliseconds(1));
  std::lock_guard lock(impl_->mutex);
  impl_->read_watch_wake.notify_all();
}

void Server::set_max_streams(std::size_t count) {
  impl_->max_streams = count;
}

void Server::set_max_connections(std::size_t count) {
  impl_->max_connections = std::max<std::size_t>(count, 1);
  std::lock_guard lock(impl_->mutex);
  impl_->changed.notify_all();
}

namespace {

std::mutex before_taking_path_mutex;
std::function<void(const std::string&)> before_taking_path_hook;

void RunBeforeTakingPathHook(const std::string& path) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(before_taking_path_mutex);
    hook = before_taking_path_hook;
  }
  if (hook) hook(path);
}

}  // namespace

void SetBeforeTakingPathHookForTesting(std::function<void(const std::string& path)> hook) {
  std::lock_guard lock(before_taking_path_mutex);
  before_taking_path_hook = std::move(hook);
}

Result<> Server::listen_unix(const std::string& path, mode_t mode, ExistingEntry existing) {
  const std::string what = "listen unix " + path + ": ";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return Fail(what + "bind: invalid argument");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(what + "socket: " + ErrnoText(errno));
  // The socket file takes the socket's own mode (less the umask) at bind; starting from the
  // requested mode means it is never wider than asked, not even for a moment.
  ::fchmod(fd, mode & 07777);
  // The socket is bound in a private folder beside the path (base::MakeSocketBinding), and takes
  // the path only once it listens with its mode: a caller that waits for the path to appear and
  // connects at once is never refused, and no one meets it wider than asked. A path too long for
  // that is bound directly.
  const auto binding = base::MakeSocketBinding(path);
  const std::string bound = binding ? binding->socket : path;
  const auto fail = [&](const std::string& step, int error) {
    ::close(fd);
    if (binding) base::RemoveSocketBinding(*binding);
    return Fail(what + step + ErrnoText(error));
  };
  // A window in which someone else may take the path remains on the direct way; only a path
  // within a few bytes of the system's limit comes this way.
  if (!binding && existing == ExistingEntry::kReplace) ::unlink(path.c_str());
  std::memcpy(address.sun_path, bound.data(), bound.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return fail("bind: ", errno);
  struct stat info {};
  if (::chmod(bound.c_str(), mode & 07777) != 0 || ::listen(fd, SOMAXCONN) != 0 || ::lstat(bound.c_str(), &info) != 0) {
    const int error = errno;
    if (!binding) ::unlink(path.c_str());
    return fail("", error);
  }
  RunBeforeTakingPathHook(path);
  if (binding) {
    // A rename replaces whatever stands at the path in one step, so that there is no moment in
    // which the path is free for another user of the folder to take; root may replace their
    // entries even in a sticky folder. A link never replaces an entry, as a bind does not.
    const bool replace = existing == ExistingEntry::kReplace;
    const int moved = replace ? ::rename(bound.c_str(), path.c_str()) : ::link(bound.c_str(), path.c_str());
    const int error = errno;
    if (moved != 0) return fail("bind: ", error == EEXIST ? EADDRINUSE : error);
    base::RemoveSocketBinding(*binding);
  }
  auto listener = std::make_unique<Impl::Listener>();
  listener->fd = fd;
  listener->is_unix = true;
  listener->path = path;
  listener->device = info.st_dev;
  listener->inode = info.st_ino;
  std::lock_guard lock(impl_->mutex);
  if (impl_->shutting_down) {
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(what + "server closed");
  }
  if (impl_->started) impl_->start_listener(*listener);
  impl_->listeners.push_back(std::move(listener));
  return {};
}

Result<> Server::listen_tcp(const std::string& host, int port) {
  const std::string what = "listen tcp " + host + ":" + std::to_string(port) + ": ";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return Fail(what + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, found->ai_protocol);
  if (fd < 0) return Fail(what + "socket: " + ErrnoText(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
    const int error = errno;
    ::close(fd);
    return Fail(what + "bind: " + ErrnoText(error));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    return Fail(what + "listen: " + ErrnoText(error));
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  const int actual_port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  auto listener = std::make_unique<Impl::Listener>();
  listener->fd = fd;
  std::lock_guard lock(impl_->mutex);
  if (impl_->shutting_down) {
    ::close(fd);
    return Fail(what + "server closed");
  }
  impl_->tcp_port = actual_port;
  if (impl_->started) impl_->start_listener(*listener);
  impl_->listeners.push_back(std::move(listener));
  return {};
}

int Server::tcp_port() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tcp_port;
}

std::size_t Server::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

std::size_t Server::open_streams() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->streams;
}

std::size_t Server::bodies_held() const {
  return impl_->bodies.held();
}

std::size_t Server::bodies_waiting() const {
  return impl_->bodies.waiting();
}

void Server::start() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->started || impl_->shutting_down) return;
  impl_->started = true;
  impl_->read_watch = std::thread([impl = impl_.get()] { impl->watch_reads(); });
  for (auto& listener : impl_->listeners) impl_->start_listener(*listener);
}

Result<> Server::shutdown(const task::ContextPtr& ctx) {
  std::vector<std::unique_ptr<Impl::Listener>> listeners;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->finished) return {};
    impl_->shutting_down = true;
    listeners.swap(impl_->listeners);
    impl_->changed.notify_all();  // an accept loop may wait for room
  }
  // Bodies that wait for their share of the budget are answered at once.
  impl_->bodies.wake();
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(impl_->wake_fd, &one, sizeof(one));
  for (auto& listener : listeners) {
    if (listener->thread.joinable()) listener->thread.join();
    ::close(listener->fd);
    if (listener->is_unix) {
      // Remove the socket file only while it is still the one this server made.
      struct stat info {};
      if (::stat(listener->path.c_str(), &info) == 0 && info.st_dev == listener->device &&
          info.st_ino == listener->inode) {
        ::unlink(listener->path.c_str());
      }
    }
  }

  bool forced = false;
  {
    auto hook = ctx->wake_on_cancel(impl_->mutex, impl_->changed);
    std::unique_lock lock(impl_->mutex);
    for (auto* connection : impl_->connections) connection->interrupt(true);
    impl_->changed.wait(lock, [&] { return impl_->active == 0 || ctx->done(); });
    forced = impl_->active != 0;
  }
  // Ends every call's context: streams and WebSockets that still run see it.
  impl_->base->cancel();
  {
    std::lock_guard lock(impl_->mutex);
    for (auto* connection : impl_->connections) connection->interrupt(false);
  }
  impl_->connection_threads.join();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->finished = true;
    impl_->reads_watched = false;
    impl_->read_watch_wake.notify_all();
  }
  if (impl_->read_watch.joinable()) impl_->read_watch.join();
  // The stop is logged after every request this server answered.
  FlushRequestLog();
  if (forced) return Fail(ctx->err().empty() ? std::string(task::kDeadlineExceeded) : ctx->err());
  return {};
}

}  // namespace voq::internal::web
