/*
 * Queues sorted-set commands for Redis, runs them in batches and passes keyspace notifications to
 * hooks. Queue gathers commands under pipeLock_, and ExecCmds or ExecReadCmds takes the whole
 * batch and runs it on pipeConnection_; KEYS, SET and DEL go out at once on immediateConnection_.
 * Each subscription has its own connection, read by a task in readers_. Cancelling ctx_ closes the
 * connections, which wakes blocked readers so that they can be joined.
 */
#include "corvane/pellix/dx/rediser.h"

#include <exception>
#include <optional>
#include <regex>

#include "corvane/pellix/core/log.h"
#include "corvane/pellix/dx/redis_command.h"

namespace voq::corvane::pellix::dx {

using voq::internal::task::Context;
using voq::internal::task::ContextPtr;

namespace {

constexpr std::string_view kKeyspacePrefix = "__keyspace@0__:";
// A lost subscription is made again after this pause.
constexpr std::chrono::seconds kResubscribePause{1};
// A growing batch adds pieces instead of reallocating and copying one long string.
constexpr std::size_t kPipelinePiece = 64 * 1024;
// A piece with less room than this left takes no more commands (most commands are much shorter,
// a longer one may grow its piece).
constexpr std::size_t kPieceSlack = 512;

// The length comes from the reply, so zero bytes in a member survive; a reply without a string
// gives an empty view. The view points into the reply and must not outlive it.
std::string_view Text(const redisReply* reply) {
  return reply->str != nullptr ? std::string_view(reply->str, reply->len) : std::string_view();
}

// The key goes into the topic pattern literally: a key with pattern characters must neither
// change what matches nor make an invalid pattern.
std::string EscapeRegex(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // A key a.b becomes a\.b, whose dot matches only a dot.
    if (std::string_view(R"(\^$.|?*+()[]{})").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

Rediser::Rediser(const ContextPtr& parent, RediserOptions options)
    : options_(std::move(options)),
      ctx_(Context::WithCancel(parent ? parent : Context::Background())),
      pipeConnection_(NewConnection()),
      immediateConnection_(NewConnection()) {
  // Registered last, once both connections that CloseAll uses exist.
  closeOnCancel_ = ctx_->on_cancel([this] { CloseAll(); });
}

Rediser::~Rediser() {
  // Cancelling has to come before the join: readers wait for messages without limit, and closing
  // their connections is what ends that wait.
  ctx_->cancel();
  readers_.join();
  closeOnCancel_.reset();
}

std::unique_ptr<RedisConnection> Rediser::NewConnection() const {
  // Nothing is opened yet; the first send connects.
  return std::make_unique<RedisConnection>(options_.address, options_.connectTimeout, options_.replyTimeout);
}

// Blocks the caller until the context ends. CloseAll may run here as well as from the cancel
// callback; a repeated Close only shuts the socket down again.
void Rediser::Start() {
  ctx_->wait();
  CloseAll();
  readers_.join();
}

void Rediser::CloseAll() {
  pipeConnection_->Close();
  immediateConnection_->Close();
  std::lock_guard lock(subscriptionsLock_);
  for (const auto& subscription : subscriptions_) subscription->Close();
}

Result<ReplyPtr> Rediser::Immediate(std::initializer_list<std::string_view> argv) {
  ReplyPtr reply;
  const std::string command = FormatCommand(argv);
  auto exchanged = immediateConnection_->Exchange(std::span(&command, 1), 1,
                                                  [&](std::size_t, ReplyPtr received) { reply = std::move(received); });
  if (!exchanged) return std::unexpected(exchanged.error());
  // The reply is set here, because Exchange succeeds only after the visitor got the one reply
  // asked for. A Redis error becomes a failed result, so callers have one kind of failure to
  // handle.
  if (reply->type == REDIS_REPLY_ERROR) return Fail(std::string(Text(reply.get())));
  return reply;
}

std::vector<std::string> Rediser::GetKeys(const std::string& pattern) {
  std::vector<std::string> keys;
  auto reply = Immediate({"KEYS", pattern});
  // A failure gives an empty list, just as a pattern without matches does.
  if (!reply || (*reply)->type != REDIS_REPLY_ARRAY) return keys;
  keys.reserve((*reply)->elements);
  for (std::size_t n = 0; n < (*reply)->elements; ++n) keys.emplace_back(Text((*reply)->element[n]));
  return keys;
}

Result<> Rediser::EnableMonitorCmd(const std::string& key, std::int64_t value) {
  auto reply = Immediate({"SET", key, std::to_string(value)});
  if (!reply) return std::unexpected(reply.error());
  return {};
}

Result<> Rediser::DisableMonitorCmd(const std::string& key) {
  auto reply = Immediate({"DEL", key});
  if (!reply) return std::unexpected(reply.error());
  return {};
}

void Rediser::Queue(std::initializer_list<std::string_view> argv, bool range) {
  // After cancellation commands are dropped without an error.
  if (ctx_->done()) return;
  std::lock_guard lock(pipeLock_);
  auto& pieces = pipe_.pieces;
  // With 65100 of 65536 bytes used, 436 are left, fewer than 512, so the next command opens a new
  // piece.
  if (pieces.empty() || pieces.back().capacity() - pieces.back().size() < kPieceSlack) {
    pieces.emplace_back().reserve(kPipelinePiece);
  }
  AppendCommand(pieces.back(), argv);
  // One flag per command, in queue order. The number of flags is the number of replies Exchange
  // waits for, and a reply's index finds its flag, so both must be added under the same lock.
  pipe_.ranges.push_back(range);
}

void Rediser::AppendAddCmd(const std::string& key, std::string_view member, std::int64_t score) {
  // The cast is exact up to 2^53 (9007199254740992), above scores such as 1700000000000000. Adding
  // a member the set already holds only updates its score.
  Queue({"ZADD", key, ScoreText(static_cast<double>(score)), member}, false);
}

void Rediser::AppendRecycleCmd(const std::string& key, std::int64_t bound) {
  // Redis counts the bound itself in, so members with exactly that score go too.
  Queue({"ZREMRANGEBYSCORE", key, "-inf", ExponentText(static_cast<double>(bound))}, false);
}

void Rediser::AppendReadCmd(const std::vector<std::string>& keys) {
  // Highest score first and limited to one, so each key yields its newest member when scores are
  // times.
  for (const auto& key : keys) Queue({"ZREVRANGEBYSCORE", key, "+inf", "-inf", "LIMIT", "0", "1"}, true);
}

void Rediser::AppendReadRangeCmd(const std::vector<std::string>& keys, std::int64_t bound) {
  const std::string min = std::to_string(bound);
  // Members scored exactly at the bound are included, highest score first.
  for (const auto& key : keys) Queue({"ZREVRANGEBYSCORE", key, "+inf", min}, true);
}

void Rediser::AppendReadCountCmd(const std::vector<std::string>& keys, std::int64_t count) {
  const std::string limit = std::to_string(count);
  for (const auto& key : keys) {
    // Zero means all members and needs its own form, since LIMIT 0 0 would return none. Redis
    // takes a negative count as no limit.
    if (count == 0) {
      Queue({"ZREVRANGEBYSCORE", key, "+inf", "-inf"}, true);
    } else {
      Queue({"ZREVRANGEBYSCORE", key, "+inf", "-inf", "LIMIT", "0", limit}, true);
    }
  }
}

Result<> Rediser::AppendReadByIndicatedResourceCmd(const std::string& pattern) {
  auto reply = Immediate({"KEYS", pattern});
  if (!reply) return std::unexpected(reply.error());
  std::vector<std::string> keys;
  // A reply that is not an array counts as no keys: nothing is queued and the call succeeds.
  for (std::size_t n = 0; (*reply)->type == REDIS_REPLY_ARRAY && n < (*reply)->elements; ++n) {
    keys.emplace_back(Text((*reply)->element[n]));
  }
  AppendReadCmd(keys);
  return {};
}

Rediser::Pipeline Rediser::TakePipeline() {
  // Commands queued from here on wait for the next execution; no tag change waits for this one.
  Pipeline taken;
  std::lock_guard lock(pipeLock_);
  std::swap(taken, pipe_);
  return taken;
}

std::size_t Rediser::Queued() const {
  std::lock_guard lock(pipeLock_);
  return pipe_.ranges.size();
}

void Rediser::ExecCmds() {
  // The batch has left the queue before it is sent, so a failed exchange does not put it back;
  // replies and errors are ignored here.
  const Pipeline taken = TakePipeline();
  if (taken.ranges.empty()) return;
  (void)pipeConnection_->Exchange(taken.pieces, taken.ranges.size());
}

Result<std::vector<std::string>> Rediser::ExecReadCmds() {
  const Pipeline taken = TakePipeline();
  std::vector<std::string> members;
  if (taken.ranges.empty()) return members;
  std::optional<Error> firstFailure;
  auto exchanged = pipeConnection_->Exchange(taken.pieces, taken.ranges.size(), [&](std::size_t index, ReplyPtr reply) {
    if (reply->type == REDIS_REPLY_ERROR) {
      if (!firstFailure) firstFailure = Error(std::string(Text(reply.get())));
      return;
    }
    // After the first error the remaining replies are still read, which keeps replies and commands
    // in step, but add nothing. Writes queued in the same batch are passed over: with a ZADD and
    // then a read the flags are false and true, and only reply 1 adds members.
    if (firstFailure || !taken.ranges[index] || reply->type != REDIS_REPLY_ARRAY) return;
    for (std::size_t n = 0; n < reply->elements; ++n) members.emplace_back(Text(reply->element[n]));
  });
  // A command that failed before the connection did came first.
  if (firstFailure) return std::unexpected(*firstFailure);
  if (!exchanged) return std::unexpected(exchanged.error());
  return members;
}

void Rediser::Subscribe(const std::string& key, KeyspaceHook hook) {
  const std::string pattern = std::string(kKeyspacePrefix) + key + ":*";
  const std::string command = FormatCommand({"PSUBSCRIBE", pattern});
  auto connection = std::shared_ptr<RedisConnection>(NewConnection());
  {
    // Listed before the first send, so that CloseAll can end the wait for the confirmation. If the
    // context is already done, CloseAll may have gone through the list before, so the connection
    // is closed here.
    std::lock_guard lock(subscriptionsLock_);
    if (ctx_->done()) connection->Close();
    subscriptions_.push_back(connection);
  }
  Result<ReplyPtr> confirmed = Fail("");
  if (auto sent = connection->Send(command); sent) {
    confirmed = connection->Receive(true);
  } else {
    confirmed = std::unexpected(sent.error());
  }
  Result<> subscribed;
  if (!confirmed) {
    subscribed = std::unexpected(confirmed.error());
  } else if ((*confirmed)->type == REDIS_REPLY_ERROR) {
    subscribed = Fail(std::string(Text(confirmed->get())));
  } else if ((*confirmed)->type != REDIS_REPLY_ARRAY || (*confirmed)->elements < 2 ||
             Text((*confirmed)->element[0]) != "psubscribe") {
    subscribed = Fail("redis: unexpected reply to PSUBSCRIBE");
  }
  if (!subscribed) {
    core::Log().Errorf("Create pubsub receive failed(%v)", subscribed.error());
    connection->Close();
    std::lock_guard lock(subscriptionsLock_);
    std::erase(subscriptions_, connection);
    return;
  }
  // The task outlives this call, so it holds its own copies and a share of the connection; the
  // destructor's join keeps this valid for it.
  readers_.spawn([this, connection, command, key, hook = std::move(hook)] {
    // Catches what is thrown outside the hook's own handler, such as a regex_error while the topic
    // pattern is built.
    try {
      ReadKeyspace(connection, command, key, hook);
    } catch (const std::exception& e) {
      core::Log().Errorf("keyspace reader ended: %s", e.what());
    }
  });
}

void Rediser::ReadKeyspace(const std::shared_ptr<RedisConnection>& connection, const std::string& command,
                           const std::string& key, const KeyspaceHook& hook) {
  const std::regex topicPattern("__keyspace@[0-9]__:" + EscapeRegex(key) + ":(.*/.*/.*)");
  while (!ctx_->done()) {
    // No time-out, because a key without changes for a long while is no failure.
    auto reply = connection->Receive(false);
    if (!reply) {
      // Lost: subscribe again on a new connection; its confirmation comes as an ordinary reply.
      if (ctx_->wait_for(kResubscribePause)) break;
      (void)connection->Send(command);
      // If the send failed, Receive reports that there is no connection, and the loop pauses and
      // tries again.
      continue;
    }
    const redisReply* message = reply->get();
    // A pmessage holds its kind, the pattern, the channel and the event. The confirmation of a
    // renewed subscription has three elements and is skipped here.
    if (message->type != REDIS_REPLY_ARRAY || message->elements != 4 || Text(message->element[0]) != "pmessage") {
      continue;
    }
    const std::string channel(Text(message->element[2]));
    // Text that does not match comes back unchanged: for key hub, __keyspace@0__:hub:a/b/c gives
    // a/b/c, while __keyspace@0__:hub:a reaches the hook whole.
    const std::string topic = std::regex_replace(channel, topicPattern, "$1");
    // A hook that throws costs one notification, not the subscription.
    try {
      hook(topic, std::string(Text(message->element[3])));
    } catch (const std::exception& e) {
      core::Log().Errorf("keyspace hook failed: %s", e.what());
    }
  }
}

std::shared_ptr<Rediser> NewRediser(const ContextPtr& parent, RediserOptions options) {
  const ContextPtr context = parent ? parent : Context::Background();
  // Null when the context ends during the wait, so callers must test the result.
  if (context->wait_for(options.wait)) return nullptr;
  return std::make_shared<Rediser>(context, std::move(options));
}

}  // namespace voq::corvane::pellix::dx
