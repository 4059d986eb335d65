#pragma once
// One connection to a Redis server on a Unix socket, made on first use and made again by the next
// call after it failed. Every exchange is bounded: the connect by its own time-out, each write and
// each read of a reply by the reply time-out (a subscriber's reads may wait without limit). Close,
// from any thread, ends the exchange under way at once and refuses every later one, so a missing
// or hung server never holds up whoever stops the client.
#include <hiredis/hiredis.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace voq::corvane::pellix::dx {

struct ReplyDeleter {
  void operator()(redisReply* reply) const {
    if (reply != nullptr) freeReplyObject(reply);
  }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// The error of every call after Close.
inline constexpr std::string_view kClientClosed = "redis: client is closed";

class RedisConnection {
 public:
  // A time-out of 0 waits without limit.
  RedisConnection(std::string path, std::chrono::milliseconds connectTimeout, std::chrono::milliseconds replyTimeout);
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;
  ~RedisConnection();

  // Receives the replies of an exchange one by one, by their command's index, as they are read.
  using ReplyVisitor = std::function<void(std::size_t index, ReplyPtr reply)>;

  // Sends `count` commands, already in wire form (in pieces sent back to back), before it reads
  // their replies in order,
  // handing each to the visitor (when given) before the next is read, so a large execution never
  // holds every reply at once. A reply may be a Redis error; the result fails only when the
  // connection did. A kept connection that turns out closed by the server before any reply is
  // replaced and the commands sent once more.
  Result<> Exchange(std::span<const std::string> commands, std::size_t count, const ReplyVisitor& visit = {});
  // Sends without reading (subscriptions), connecting first when needed.
  Result<> Send(std::string_view commands);
  // Reads the next reply of an existing connection; `bounded` applies the reply time-out,
  // otherwise it waits until a reply comes, the connection fails or Close.
  Result<ReplyPtr> Receive(bool bounded);
  void Close();

 private:
  Result<redisContext*> ConnectedLocked();
  Result<> SendLocked(std::string_view commands);
  Result<ReplyPtr> ReceiveLocked(bool bounded);
  // Drops a failed connection and gives the error that ended it.
  Error FailLocked(const std::string& reason, bool timedOut);

  const std::string path_;
  const std::chrono::milliseconds connectTimeout_;
  const std::chrono::milliseconds replyTimeout_;
  // One caller at a time uses the connection.
  std::mutex useLock_;
  // Guards the context's handle and `closed_` against Close from another thread: the socket is
  // shut down under it and freed only under it.
  std::mutex stateLock_;
  redisContext* context_ = nullptr;
  bool closed_ = false;
  // Under useLock_.
  bool boundedReads_ = true;
  bool lastTimedOut_ = false;
};

}  // namespace voq::corvane::pellix::dx
