/*
 * Sends commands over a hiredis Unix socket connection and copies the replies into plain values.
 * Run is a Pipeline of one command, and Pipeline queues its commands before it calls Receive once
 * for each. RedisMonitor turns its own client into a MONITOR stream: a thread collects lines under
 * a mutex, and WaitFor and Lines read them from the test's side.
 */
#include "testing/redis/redis_client.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <sstream>
#include <stdexcept>

namespace voq::testing::redis {
namespace {

// Copies nested arrays by recursion, so nothing in the result points into hiredis memory. The
// explicit length keeps NUL bytes; a nil reply has no text and gives an empty str.
Reply Copy(const redisReply* reply) {
  Reply out;
  out.type = reply->type;
  out.integer = reply->integer;
  if (reply->str != nullptr) out.str.assign(reply->str, reply->len);
  for (std::size_t i = 0; i < reply->elements; ++i) out.elements.push_back(Copy(reply->element[i]));
  return out;
}

}  // namespace

bool Reply::is_error() const {
  return type == REDIS_REPLY_ERROR;
}

std::vector<std::string> Reply::texts() const {
  std::vector<std::string> out;
  for (const auto& element : elements) out.push_back(element.str);
  return out;
}

RedisClient::RedisClient(const std::string& socket) {
  context_ = redisConnectUnix(socket.c_str());
  if (context_ == nullptr || context_->err != 0) {
    // hiredis reports most failures inside a context it still returns, so the text is copied out
    // before that context is freed.
    const std::string text = context_ != nullptr ? context_->errstr : "out of memory";
    if (context_ != nullptr) redisFree(context_);
    context_ = nullptr;
    throw std::runtime_error("cannot connect to " + socket + ": " + text);
  }
}

RedisClient::~RedisClient() {
  if (context_ != nullptr) redisFree(context_);
}

Reply RedisClient::Run(const std::vector<std::string>& argv) {
  return Pipeline({argv}).front();
}

std::vector<Reply> RedisClient::Pipeline(const std::vector<std::vector<std::string>>& commands) {
  for (const auto& argv : commands) {
    std::vector<const char*> args;
    std::vector<std::size_t> lengths;
    for (const auto& arg : argv) {
      args.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    // This only formats the command into the output buffer. The first Receive flushes the whole
    // batch, and replies come back in command order.
    if (redisAppendCommandArgv(context_, static_cast<int>(args.size()), args.data(), lengths.data()) != REDIS_OK) {
      throw std::runtime_error(std::string("redis command failed: ") + context_->errstr);
    }
  }
  std::vector<Reply> replies;
  for (std::size_t i = 0; i < commands.size(); ++i) replies.push_back(Receive());
  return replies;
}

Reply RedisClient::Receive() {
  void* raw = nullptr;
  // Only a broken connection or protocol throws here. An error the server answers with comes back
  // as a Reply whose is_error is true.
  if (redisGetReply(context_, &raw) != REDIS_OK || raw == nullptr) {
    throw std::runtime_error(std::string("redis reply failed: ") + context_->errstr);
  }
  auto* reply = static_cast<redisReply*>(raw);
  Reply out = Copy(reply);
  freeReplyObject(reply);
  return out;
}

std::int64_t RedisClient::InfoNumber(const std::string& section, const std::string& field) {
  std::istringstream text(Run({"INFO", section}).str);
  std::string line;
  while (std::getline(text, line)) {
    // The colon stops a field from matching a longer name that begins with it. INFO lines end in
    // CR LF, so "field:42" still carries a CR here, where stoll stops.
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  throw std::runtime_error("INFO has no " + field);
}

// Shuts the socket down without closing it: a blocked read on another thread sees the end of the
// stream and its Receive throws, while the descriptor stays valid until the destructor.
void RedisClient::Shutdown() {
  ::shutdown(context_->fd, SHUT_RDWR);
}

RedisMonitor::RedisMonitor(const std::string& socket) : client_(socket) {
  // The OK is read before the thread starts; from then on only the reader receives on this client.
  if (client_.Run({"MONITOR"}).str != "OK") throw std::runtime_error("MONITOR refused");
  reader_ = std::jthread([this] {
    try {
      while (true) {
        Reply line = client_.Receive();
        // Locked only after Receive returns, so waiting for the server never holds up WaitFor or
        // Lines.
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line.str));
        changed_.notify_all();
      }
    } catch (const std::exception&) {
      // The connection ended: the monitor is going away.
    }
  });
}

RedisMonitor::~RedisMonitor() {
  // The shutdown has to come before the join, because the reader's loop ends only when Receive
  // throws.
  client_.Shutdown();
  reader_.join();
}

bool RedisMonitor::WaitFor(const std::string& text, std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  // Scans from the first line kept, so a command seen before the call counts too.
  return changed_.wait_for(lock, bound, [&] {
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

std::vector<std::string> RedisMonitor::Lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

}  // namespace voq::testing::redis
