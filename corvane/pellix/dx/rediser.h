#pragma once
// The tag history's Redis client. Persistence mode keeps every tag value in Redis:
//
//   key    the topic, provider "/" source "/" tag name
//   type   sorted set
//   score  the value's time stamp in microseconds since the Unix epoch
//   member the encoded Tag record, the very bytes the hub's cache holds
//
// Writes are queued in one command pipeline that the hub daemon's worker executes once a second;
// queueing never waits for Redis. Key listing, SET and DEL go out at once. The pipeline, the
// immediate commands and each keyspace subscription have connections of their own, made on first
// use and made again by the next command after a failure; every exchange is bounded by a connect
// and a reply time-out, and stopping the Rediser ends exchanges under way at once, so a missing or
// hung server never holds up a stop, a tag change or a read.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/pellix/core/child_process.h"
#include "corvane/pellix/dx/redis_connection.h"
#include "corvane/pellix/dx/redis_settings.h"
#include "internal/errors/error.h"
#include "internal/task/context.h"
#include "internal/task/task_group.h"

namespace voq::corvane::pellix::dx {

struct RediserOptions {
  // The Unix socket of the server (TAG_REDIS_HOST).
  std::string address = GetRedisSettings().host;
  // How long NewRediser waits before it makes the client.
  std::chrono::milliseconds wait = std::chrono::seconds(3);
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(5);
  // Bounds each write and each read of a reply.
  std::chrono::milliseconds replyTimeout = std::chrono::seconds(3);
};

class Rediser final : public core::ChildProcess {
 public:
  // Called with the topic and the key event's name ("zadd", "del", ...).
  using KeyspaceHook = std::function<void(const std::string& topic, const std::string& event)>;

  // A client under the context; it connects at its first command. See NewRediser.
  Rediser(const voq::internal::task::ContextPtr& parent, RediserOptions options);
  Rediser(const Rediser&) = delete;
  Rediser& operator=(const Rediser&) = delete;
  // Stops the client and joins its subscription readers.
  ~Rediser() override;

  // Waits until the Rediser's context ends, then closes the client.
  void Start() override;
  void Stop() override { ctx_->cancel(); }

  // KEYS with the pattern; no keys on any failure.
  [[nodiscard]] std::vector<std::string> GetKeys(const std::string& pattern);
  // SET key to the number, without expiry.
  Result<> EnableMonitorCmd(const std::string& key, std::int64_t value);
  // DEL key.
  Result<> DisableMonitorCmd(const std::string& key);

  // Queued in the pipeline; nothing goes out before an execution. Once the Rediser has stopped
  // nothing would execute them, so they are dropped.
  // ZADD key score member.
  void AppendAddCmd(const std::string& key, std::string_view member, std::int64_t score);
  // ZREMRANGEBYSCORE key -inf bound (the bound in exponent form, 1.7E+15).
  void AppendRecycleCmd(const std::string& key, std::int64_t bound);
  // For each key, its newest member.
  void AppendReadCmd(const std::vector<std::string>& keys);
  // For each key, every member scored from the bound on, newest first.
  void AppendReadRangeCmd(const std::vector<std::string>& keys, std::int64_t bound);
  // For each key, its newest `count` members; 0 reads every member.
  void AppendReadCountCmd(const std::vector<std::string>& keys, std::int64_t count);
  // KEYS with the pattern at once (its failure is the result), then the newest member of each key
  // found is queued as AppendReadCmd does.
  Result<> AppendReadByIndicatedResourceCmd(const std::string& pattern);

  // Sends every queued command in one exchange and empties the queue. Failures are dropped with
  // the queue: the values stay in the cache but miss the history.
  void ExecCmds();
  // Sends every queued command in one exchange and empties the queue; the error of the first
  // command that failed, else the members of every range read, in queue order (as texts holding
  // the stored bytes). Nothing queued: an empty list.
  Result<std::vector<std::string>> ExecReadCmds();

  // Pattern-subscribes to "__keyspace@0__:" + key + ":*" and, once Redis confirms, calls the hook
  // for each key event on a reader thread of its own until the Rediser stops. A lost subscription
  // is made again. Failure is logged ("Create pubsub receive failed(%v)"). Redis sends these
  // events only while its keyspace notifications are on; the hub does not turn them on. The hook
  // may still be running when Stop returns: what it uses must outlive Start's return, or the
  // Rediser.
  void Subscribe(const std::string& key, KeyspaceHook hook);

  // Commands waiting for the next execution.
  [[nodiscard]] std::size_t Queued() const;

 private:
  // The commands waiting in the pipeline, in wire form, in pieces of about 64 KiB: a second's
  // worth of changes grows the queue by adding pieces, never by copying it to a larger buffer
  // (which would need the room of both for a moment). `ranges` tells, per command, whether it is
  // a range read whose members ExecReadCmds returns.
  struct Pipeline {
    std::vector<std::string> pieces;
    std::vector<bool> ranges;
  };

  void Queue(std::initializer_list<std::string_view> argv, bool range);
  Pipeline TakePipeline();
  [[nodiscard]] std::unique_ptr<RedisConnection> NewConnection() const;
  Result<ReplyPtr> Immediate(std::initializer_list<std::string_view> argv);
  void CloseAll();
  void ReadKeyspace(const std::shared_ptr<RedisConnection>& connection, const std::string& command,
                    const std::string& key, const KeyspaceHook& hook);

  const RediserOptions options_;
  voq::internal::task::ContextPtr ctx_;

  mutable std::mutex pipeLock_;
  Pipeline pipe_;

  std::unique_ptr<RedisConnection> pipeConnection_;
  std::unique_ptr<RedisConnection> immediateConnection_;
  std::mutex subscriptionsLock_;
  std::vector<std::shared_ptr<RedisConnection>> subscriptions_;

  // Closes the connections the moment the context ends, also in the middle of an exchange.
  voq::internal::task::Context::Hook closeOnCancel_;
  // Joined first when the Rediser goes.
  voq::internal::task::TaskGroup readers_;
};

// Waits 3 s (options.wait), then makes the client; nothing when the context ends first.
[[nodiscard]] std::shared_ptr<Rediser> NewRediser(const voq::internal::task::ContextPtr& parent,
                                                  RediserOptions options = {});

}  // namespace voq::corvane::pellix::dx
