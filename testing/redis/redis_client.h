#pragma once
// A plain synchronous Redis client for test assertions, and a MONITOR reader that keeps every
// command the server sees. Failures throw std::runtime_error: a test's peer that fails is a
// failed test.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct redisContext;

namespace voq::testing::redis {

// A reply copied out of hiredis. `type` is hiredis's REDIS_REPLY_* code.
struct Reply {
  int type = 0;
  long long integer = 0;
  std::string str;
  std::vector<Reply> elements;

  [[nodiscard]] bool is_error() const;
  // The texts of an array reply.
  [[nodiscard]] std::vector<std::string> texts() const;
};

class RedisClient {
 public:
  explicit RedisClient(const std::string& socket);
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;
  ~RedisClient();

  // One command, its arguments binary-safe.
  Reply Run(const std::vector<std::string>& argv);
  // Many commands in one exchange.
  std::vector<Reply> Pipeline(const std::vector<std::vector<std::string>>& commands);
  // One reply the server pushes (subscriptions, MONITOR).
  Reply Receive();
  // A numeric field of INFO, e.g. ("stats", "total_reads_processed").
  std::int64_t InfoNumber(const std::string& section, const std::string& field);
  // Ends a Receive waiting on another thread.
  void Shutdown();

 private:
  redisContext* context_ = nullptr;
};

// Every command the server runs from the moment the monitor has started.
class RedisMonitor {
 public:
  explicit RedisMonitor(const std::string& socket);
  RedisMonitor(const RedisMonitor&) = delete;
  RedisMonitor& operator=(const RedisMonitor&) = delete;
  ~RedisMonitor();

  // Waits until a command line contains the text; false when none did within a generous bound.
  bool WaitFor(const std::string& text, std::chrono::milliseconds bound = std::chrono::seconds(20));
  [[nodiscard]] std::vector<std::string> Lines();

 private:
  RedisClient client_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::jthread reader_;
};

}  // namespace voq::testing::redis
