/*
 * Exchanges commands and replies over one Unix socket whose hiredis context is opened by the first
 * send that needs it. Exchange, Send and Receive hold useLock_ for the whole call, while
 * stateLock_ is taken inside it for short steps only, so Close can step in while a call blocks on
 * the socket. Commands are written straight to the descriptor and replies are read through
 * hiredis. A context that breaks in use is freed by FailLocked, and the next send makes another.
 */
#include "corvane/pellix/dx/redis_connection.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "internal/base/text.h"
#include "internal/gofmt/gofmt.h"

namespace voq::corvane::pellix::dx {
namespace {

timeval TimeValue(std::chrono::milliseconds duration) {
  timeval value{};
  // Whole seconds and the rest in microseconds: 1500 ms gives 1 and 500000.
  value.tv_sec = static_cast<time_t>(duration.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
  return value;
}

}  // namespace

RedisConnection::RedisConnection(std::string path, std::chrono::milliseconds connectTimeout,
                                 std::chrono::milliseconds replyTimeout)
    : path_(std::move(path)), connectTimeout_(connectTimeout), replyTimeout_(replyTimeout) {}

RedisConnection::~RedisConnection() {
  std::lock_guard state(stateLock_);
  if (context_ != nullptr) redisFree(context_);
  context_ = nullptr;
}

void RedisConnection::Close() {
  std::lock_guard state(stateLock_);
  // Never cleared again. The context is not freed here, since another thread may be reading from
  // it.
  closed_ = true;
  // The user of the connection, if any, sees its read or write end and drops the connection.
  if (context_ != nullptr) ::shutdown(context_->fd, SHUT_RDWR);
}

Result<redisContext*> RedisConnection::ConnectedLocked() {
  {
    std::lock_guard state(stateLock_);
    if (closed_) return Fail(std::string(kClientClosed));
    if (context_ != nullptr) return context_;
  }
  // Connecting happens outside stateLock_ so that Close does not wait for it; closed_ is therefore
  // tested again before the context is stored.
  redisContext* made = connectTimeout_.count() > 0
                           ? redisConnectUnixWithTimeout(path_.c_str(), TimeValue(connectTimeout_))
                           : redisConnectUnix(path_.c_str());
  if (made == nullptr) return Fail("dial unix " + path_ + ": cannot allocate a connection");
  lastTimedOut_ = false;
  if (made->err != 0) {
    std::string reason = voq::internal::gofmt::Sprintf("dial unix %s: %s", path_, made->errstr);
    redisFree(made);
    return Fail(std::move(reason));
  }
  // Limits both sends and reads on the socket; boundedReads_ has to mirror the read limit, because
  // ReceiveLocked changes the option only when the two modes differ.
  if (replyTimeout_.count() > 0) (void)redisSetTimeout(made, TimeValue(replyTimeout_));
  boundedReads_ = true;
  std::lock_guard state(stateLock_);
  if (closed_) {
    redisFree(made);
    return Fail(std::string(kClientClosed));
  }
  context_ = made;
  return made;
}

// A caller's errstr has become a string of its own before the context holding it is freed. After
// Close the socket's error gives way to kClientClosed, which Exchange relies on to not retry.
Error RedisConnection::FailLocked(const std::string& reason, bool timedOut) {
  lastTimedOut_ = timedOut;
  std::lock_guard state(stateLock_);
  if (context_ != nullptr) redisFree(context_);
  context_ = nullptr;
  return Error(closed_ ? std::string(kClientClosed) : reason);
}

Result<> RedisConnection::SendLocked(std::string_view commands) {
  auto context = ConnectedLocked();
  if (!context) return std::unexpected(context.error());
  const int fd = (*context)->fd;
  while (!commands.empty()) {
    // Not write(): a server that went away must not end the process with SIGPIPE.
    const ssize_t sent = ::send(fd, commands.data(), commands.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      // A send that returns 0 sets no errno, so EPIPE stands in for it.
      const int error = sent < 0 ? errno : EPIPE;
      const bool timedOut = error == EAGAIN || error == EWOULDBLOCK;
      return std::unexpected(FailLocked(timedOut ? "write: i/o timeout" : voq::internal::base::ErrnoText(error), timedOut));
    }
    // The kernel may take only part: when 10 of 25 bytes went out, the loop sends the other 15.
    commands.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

Result<ReplyPtr> RedisConnection::ReceiveLocked(bool bounded) {
  redisContext* context = nullptr;
  {
    std::lock_guard state(stateLock_);
    if (closed_) return Fail(std::string(kClientClosed));
    // The pointer stays valid after stateLock_ is released: Close only shuts the socket down, and
    // FailLocked frees it under useLock_, which the caller holds.
    context = context_;
  }
  if (context == nullptr) return Fail("redis: not connected");
  if (bounded != boundedReads_ && replyTimeout_.count() > 0) {
    // A zero timeval switches the limit off.
    const timeval limit = bounded ? TimeValue(replyTimeout_) : timeval{};
    (void)setsockopt(context->fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    boundedReads_ = bounded;
  }
  void* reply = nullptr;
  if (redisGetReply(context, &reply) != REDIS_OK || reply == nullptr) {
    const bool timedOut = context->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK);
    // A time-out drops the connection too; otherwise the late reply would be taken for the answer
    // to the next command.
    return std::unexpected(FailLocked(timedOut ? "read: i/o timeout" : context->errstr, timedOut));
  }
  return ReplyPtr(static_cast<redisReply*>(reply));
}

Result<> RedisConnection::Exchange(std::span<const std::string> commands, std::size_t count,
                                   const ReplyVisitor& visit) {
  std::lock_guard use(useLock_);
  for (int attempt = 0;; ++attempt) {
    // Must be asked before SendLocked, which may connect and so make the answer true for a new
    // connection.
    bool reused = false;
    {
      std::lock_guard state(stateLock_);
      reused = context_ != nullptr;
    }
    std::size_t read = 0;
    Result<> sent;
    for (const auto& piece : commands) {
      sent = SendLocked(piece);
      // Going on would make the next SendLocked reconnect and send the later pieces without the
      // earlier ones.
      if (!sent) break;
    }
    Error failure;
    if (sent) {
      for (; read < count; ++read) {
        auto reply = ReceiveLocked(true);
        if (!reply) {
          failure = reply.error();
          break;
        }
        // The visitor runs with useLock_ held, so it must not call Exchange, Send or Receive on
        // this connection.
        if (visit) visit(read, std::move(*reply));
      }
      if (read == count) return {};
    } else {
      failure = sent.error();
    }
    // A kept connection that the server closed meanwhile (a restart) fails at once; the commands
    // go again, once, on a new one. A time-out is not retried: the server may still be at work.
    // kClientClosed is this connection's own state, not a hiredis failure: hiredis has no code for it.
    const bool stale = reused && read == 0 && !lastTimedOut_ && failure.message() != kClientClosed;
    // Once a reply has been handed over nothing is sent again, so the visitor never gets the same
    // index twice.
    if (attempt > 0 || !stale) return std::unexpected(failure);
  }
}

Result<> RedisConnection::Send(std::string_view commands) {
  std::lock_guard use(useLock_);
  return SendLocked(commands);
}

Result<ReplyPtr> RedisConnection::Receive(bool bounded) {
  std::lock_guard use(useLock_);
  return ReceiveLocked(bounded);
}

}  // namespace voq::corvane::pellix::dx
