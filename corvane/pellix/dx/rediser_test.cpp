/*
 * Checks the Redis client against a test server reached over its Unix socket. The fixture holds
 * that server, a plain client that prepares data and looks at the outcome independently, and the
 * Rediser under test. A typical case queues commands, executes them and asks the plain client what
 * Redis holds. Later cases stop, restart or pause the server to show what a failure does to the
 * queue, to a subscription and to exchanges under way. Settings and number texts are checked
 * without a server.
 */
#include "corvane/pellix/dx/rediser.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "corvane/pellix/dx/redis_command.h"
#include "testing/redis/redis_client.h"
#include "testing/redis/redis_server.h"
#include "testing/support/support.h"

namespace voq::corvane::pellix::dx {
namespace {

using namespace std::chrono_literals;
using voq::internal::task::Context;
using voq::testing::redis::RedisClient;
using voq::testing::redis::RedisMonitor;
using voq::testing::redis::RedisServer;
using voq::testing::support::Eventually;

using Texts = std::vector<std::string>;

// Lets successes and failures go through one EXPECT_EQ, which then prints the unexpected message
// instead of a bare false.
std::string ErrorOf(const auto& result) {
  return result ? "" : result.error().message();
}

RediserOptions OptionsFor(const RedisServer& server) {
  RediserOptions options;
  options.address = server.socket();
  options.wait = 0ms;
  return options;
}

// Takes a copy to sort. Redis lists keys in no defined order, so results that start from KEYS are
// compared through this.
Texts Sorted(Texts texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

// Sets an environment variable for a scope, or removes it (nullptr).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string before the change below, because setenv and unsetenv may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer, so the name must outlive the scope; string literals do.
  const char* name_;
  std::optional<std::string> previous_;
};

TEST(RedisSettingsTest, TheSocketComesFromTagRedisHost) {
  {
    ScopedEnv host("TAG_REDIS_HOST", nullptr);
    ScopedEnv port("TAG_REDIS_PORT", "7000");
    EXPECT_EQ(ReadRedisSettings().host, "/var/tag/dx-engine/redis.sock");
    EXPECT_EQ(ReadRedisSettings().port, "7000");
  }
  {
    ScopedEnv host("TAG_REDIS_HOST", "");
    EXPECT_EQ(ReadRedisSettings().host, "");
  }
  {
    ScopedEnv host("TAG_REDIS_HOST", "/run/other.sock");
    ScopedEnv port("TAG_REDIS_PORT", nullptr);
    EXPECT_EQ(ReadRedisSettings().host, "/run/other.sock");
    EXPECT_EQ(ReadRedisSettings().port, "6379");
  }
  // The address is a default member initializer, so it is taken from the settings when an options
  // object is made.
  EXPECT_EQ(RediserOptions{}.address, GetRedisSettings().host);
}

// The exponent has a sign and at least two digits. Time stamps of 16 digits such as
// 1700000000000001 are below 2^53, so a double holds them exactly and neither form may round the
// last digit.
TEST(RedisCommandTest, NumberTexts) {
  const struct {
    double value;
    const char* exponent;
    const char* plain;
  } cases[] = {
      {1.7e15, "1.7E+15", "1700000000000000"},
      {1'700'000'000'000'001.0, "1.700000000000001E+15", "1700000000000001"},
      {0, "0E+00", "0"},
      {1234567, "1.234567E+06", "1234567"},
      {-5, "-5E+00", "-5"},
      {0.25, "2.5E-01", "0.25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExponentText(c.value), c.exponent);
    EXPECT_EQ(ScoreText(c.value), c.plain);
  }
}

class RediserTest : public ::testing::Test {
 protected:
  // Declared first because the initializers of the two members below use its socket; being
  // destroyed last, it also outlives both of them.
  RedisServer server_;
  RedisClient client_{server_.socket()};
  std::shared_ptr<Rediser> rediser_ = std::make_shared<Rediser>(Context::Background(), OptionsFor(server_));
};

TEST_F(RediserTest, QueuedZaddsKeepTheLayoutAndGoInOneExchange) {
  // The length is given because the member holds a zero byte, at which a plain C string would end:
  // 2 bytes, the 5 of "p/s/t" and 2 more make 9.
  const std::string first("\x0a\x05p/s/t\x00\xff", 9);
  const std::string second("\x0a\x05p/s/t\x01\x80", 9);
  rediser_->AppendAddCmd("p/s/t", first, 1'700'000'000'000'000);
  rediser_->AppendAddCmd("p/s/t", second, 1'700'000'000'000'001);
  rediser_->AppendAddCmd("p/s/u", first, 5);
  EXPECT_EQ(rediser_->Queued(), 3u);
  EXPECT_EQ(client_.Run({"EXISTS", "p/s/t"}).integer, 0);  // nothing goes out before an execution

  // The counter belongs to the whole server, so nothing else may talk to it between the two INFO
  // commands.
  const auto readsBefore = client_.InfoNumber("stats", "total_reads_processed");
  rediser_->ExecCmds();
  const auto readsAfter = client_.InfoNumber("stats", "total_reads_processed");
  // The three commands came in one read; the other one is this second INFO.
  EXPECT_EQ(readsAfter - readsBefore, 2);
  EXPECT_EQ(rediser_->Queued(), 0u);

  EXPECT_EQ(client_.Run({"TYPE", "p/s/t"}).str, "zset");
  // The scores differ by one microsecond and both come back digit for digit, so a score is not
  // rounded on its way to Redis.
  EXPECT_EQ(client_.Run({"ZRANGE", "p/s/t", "0", "-1", "WITHSCORES"}).texts(),
            (Texts{first, "1700000000000000", second, "1700000000000001"}));
  EXPECT_EQ(client_.Run({"ZRANGE", "p/s/u", "0", "-1", "WITHSCORES"}).texts(), (Texts{first, "5"}));

  // The same member again only sets its score again.
  rediser_->AppendAddCmd("p/s/u", first, 6);
  rediser_->ExecCmds();
  EXPECT_EQ(client_.Run({"ZRANGE", "p/s/u", "0", "-1", "WITHSCORES"}).texts(), (Texts{first, "6"}));
}

// The rows share one Rediser and one server and run in order, so a row sees the keys that earlier
// rows wrote.
TEST_F(RediserTest, ReadsGiveTheMembersInQueueOrder) {
  client_.Pipeline({{"ZADD", "k1", "1", "a", "2", "b", "3", "c"}, {"ZADD", "k2", "5", "x"}, {"SET", "plain", "1"}});
  const struct {
    const char* name;
    std::function<void(Rediser&)> queue;
    std::string error;
    Texts members;
  } cases[] = {
      {"nothing queued", [](Rediser&) {}, "", {}},
      {"newest of each, one key missing",
       [](Rediser& r) {
         r.AppendReadCmd({"k1", "missing"});
       },
       "",
       {"c"}},
      {"count 0 reads every member",
       [](Rediser& r) {
         // The order is by key first and by score within a key: all of k1 from score 3 down to 1,
         // then k2.
         r.AppendReadCountCmd({"k1", "k2"}, 0);
       },
       "",
       {"c", "b", "a", "x"}},
      {"count 2", [](Rediser& r) { r.AppendReadCountCmd({"k1"}, 2); }, "", {"c", "b"}},
      {"from a bound on",
       [](Rediser& r) {
         // The bound itself is included: "b" with score 2 is read, "a" with score 1 is not.
         r.AppendReadRangeCmd({"k1", "k2"}, 2);
       },
       "",
       {"c", "b", "x"}},
      {"writes add nothing",
       [](Rediser& r) {
         // The reply to ZADD is a number and not a range, so it is left out of the members.
         r.AppendAddCmd("k3", "m", 1);
         r.AppendReadCmd({"k2"});
       },
       "",
       {"x"}},
      {"the first failed command",
       [](Rediser& r) {
         // The range reads of k1 and k2 are valid, yet the one error replaces the whole list; no
         // partial result is given.
         r.AppendReadCmd({"k1", "plain", "k2"});
       },
       "WRONGTYPE Operation against a key holding the wrong kind of value",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.queue(*rediser_);
    const auto members = rediser_->ExecReadCmds();
    ASSERT_EQ(ErrorOf(members), c.error);
    if (members) {
      EXPECT_EQ(*members, c.members);
    }
    // Holds after the failed row too, so a bad command cannot be sent again with the next
    // execution.
    EXPECT_EQ(rediser_->Queued(), 0u);
  }
  // The pattern finds k1, k2 and the k3 written by the row "writes add nothing", whose newest
  // members are c, x and m. The key "plain" does not match, so no WRONGTYPE error comes up here.
  ASSERT_EQ(ErrorOf(rediser_->AppendReadByIndicatedResourceCmd("k*")), "");
  const auto newest = rediser_->ExecReadCmds();
  ASSERT_TRUE(newest);
  EXPECT_EQ(Sorted(*newest), (Texts{"c", "m", "x"}));
}

TEST_F(RediserTest, RecycleSendsItsBoundInExponentForm) {
  client_.Run({"ZADD", "p/s/t", "1699999999999999", "old", "1700000000000000", "edge", "1700000000000001", "new"});
  // Must be watching before the execution, since MONITOR shows just the commands that arrive after
  // it began.
  RedisMonitor monitor(server_.socket());
  rediser_->AppendRecycleCmd("p/s/t", 1'700'000'000'000'000);
  rediser_->ExecCmds();
  EXPECT_TRUE(monitor.WaitFor(R"("ZREMRANGEBYSCORE" "p/s/t" "-inf" "1.7E+15")"));
  // ZREMRANGEBYSCORE includes its upper bound, so "edge", scored exactly 1700000000000000, goes
  // along with "old".
  EXPECT_EQ(client_.Run({"ZRANGE", "p/s/t", "0", "-1"}).texts(), (Texts{"new"}));
}

TEST_F(RediserTest, ImmediateCommands) {
  client_.Pipeline({{"ZADD", "p/s/t", "1", "a"}, {"ZADD", "p/s", "1", "a"}, {"SET", "x/y/z/w", "1"}});
  // In a Redis pattern "*" also matches "/", so the key with four parts is found as well, while
  // "p/s" has one slash too few.
  EXPECT_EQ(Sorted(rediser_->GetKeys("*/*/*")), (Texts{"p/s/t", "x/y/z/w"}));
  ASSERT_EQ(ErrorOf(rediser_->EnableMonitorCmd("monitor/key", -42)), "");
  EXPECT_EQ(client_.Run({"GET", "monitor/key"}).str, "-42");
  // TTL answers -1 for a key that exists without expiry and -2 for a missing one.
  EXPECT_EQ(client_.Run({"TTL", "monitor/key"}).integer, -1);
  ASSERT_EQ(ErrorOf(rediser_->DisableMonitorCmd("monitor/key")), "");
  EXPECT_EQ(client_.Run({"EXISTS", "monitor/key"}).integer, 0);
}

// The hook's calls, in order.
class Events {
 public:
  // The function holds a pointer to this object, which must therefore outlive the reader thread
  // calling it. The lock is needed because the test reads the list on another thread.
  Rediser::KeyspaceHook Hook() {
    return [this](const std::string& topic, const std::string& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(topic + " " + event);
    };
  }
  Texts All() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  Texts events_;
};

TEST_F(RediserTest, KeyspaceEventsReachTheHook) {
  // K turns on the keyspace channels, g the generic commands such as DEL, and z the sorted set
  // commands such as ZADD.
  client_.Run({"CONFIG", "SET", "notify-keyspace-events", "Kgz"});
  Events events;
  rediser_->Subscribe("hist", events.Hook());
  // Sent without polling, so the case relies on the subscription being in place when Subscribe
  // returns. The hook gets the topic without the "hist:" prefix.
  client_.Run({"ZADD", "hist:p/s/t", "1", "a"});
  client_.Run({"ZADD", "other:p/s/t", "1", "a"});  // not subscribed
  client_.Run({"DEL", "hist:p/s/t"});
  ASSERT_TRUE(Eventually([&] { return events.All().size() >= 2; }));
  EXPECT_EQ(events.All(), (Texts{"p/s/t zadd", "p/s/t del"}));

  // A lost subscription is made again.
  server_.Stop();
  server_.Start();
  RedisClient client(server_.socket());
  // CONFIG SET changes the running server alone, so the restarted one has to be told again.
  client.Run({"CONFIG", "SET", "notify-keyspace-events", "Kgz"});
  // Polled: the events of a change made before the subscription is back are lost.
  EXPECT_TRUE(Eventually([&] {
    client.Run({"ZADD", "hist:a/b/c", "1", "a"});
    // Without the DEL, the next round's ZADD would change nothing, and Redis sends no event for
    // that.
    client.Run({"DEL", "hist:a/b/c"});
    const auto all = events.All();
    // Skips the two events from before the restart; the assertion above made sure that they are
    // there.
    return std::find(all.begin() + 2, all.end(), "a/b/c zadd") != all.end();
  }));
  rediser_.reset();  // joins the reader before the hook's events go
}

TEST_F(RediserTest, AFailedSubscriptionIsLogged) {
  server_.Stop();
  Events events;
  ::testing::internal::CaptureStderr();
  // The log is read right after this call, so the failure has to be written before Subscribe
  // returns.
  rediser_->Subscribe("hist", events.Hook());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Create pubsub receive failed(dial unix " + server_.socket()), std::string::npos) << log;
}

TEST(RediserWithoutServerTest, ExecutionsFailQuietlyAndAServerStartedLaterIsUsed) {
  // Not running yet, but its socket path is already known and can be dialled in vain.
  RedisServer server(false);
  RediserOptions options = OptionsFor(server);
  options.wait = 100ms;
  const auto before = std::chrono::steady_clock::now();
  auto rediser = NewRediser(Context::Background(), options);
  ASSERT_TRUE(rediser);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 100ms);

  EXPECT_TRUE(rediser->GetKeys("*").empty());
  // This value is dropped by the failed execution and not kept for a retry: once the server runs,
  // KEYS finds "p/s/kept" alone.
  rediser->AppendAddCmd("p/s/lost", "m", 1);
  rediser->ExecCmds();
  EXPECT_EQ(rediser->Queued(), 0u);
  rediser->AppendReadCmd({"p/s/lost"});
  // rfind from position 0 tests for a prefix; the system's reason after it is left open.
  EXPECT_EQ(ErrorOf(rediser->ExecReadCmds()).rfind("dial unix " + server.socket() + ": ", 0), 0u);

  server.Start();
  rediser->AppendAddCmd("p/s/kept", "m", 2);
  rediser->ExecCmds();
  RedisClient client(server.socket());
  EXPECT_EQ(client.Run({"KEYS", "*"}).texts(), (Texts{"p/s/kept"}));

  // A restarted server: the kept connection is found closed and replaced within the execution.
  server.Stop();
  server.Start();
  rediser->AppendAddCmd("p/s/again", "m", 3);
  rediser->ExecCmds();
  EXPECT_EQ(RedisClient(server.socket()).Run({"KEYS", "*"}).texts(), (Texts{"p/s/again"}));
}

TEST(RediserWithoutServerTest, NothingWhenTheContextEndsDuringTheWait) {
  auto context = Context::WithCancel(Context::Background());
  RediserOptions options;
  // Far longer than a test may take, so a wait that ignored the cancelled context would show as a
  // hang.
  options.wait = 10min;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    context->cancel();
  });
  EXPECT_EQ(NewRediser(context, options), nullptr);
}

TEST_F(RediserTest, StoppingEndsExchangesWithAHungServer) {
  RediserOptions options = OptionsFor(server_);
  // Keeps the reply time-out out of play, so that the stop is what ends the exchanges.
  options.replyTimeout = 10min;
  auto rediser = std::make_shared<Rediser>(Context::Background(), options);
  std::jthread running([&] { rediser->Start(); });
  server_.Pause();
  // Counted beforehand so that just the connections added by this Rediser matter: one for the
  // pipeline, one for immediate commands.
  const int pending = server_.PendingConnections();
  Result<std::vector<std::string>> read;
  // Starts non-empty, so that the empty list expected at the end must have come from GetKeys.
  std::vector<std::string> keys{"not read"};
  // Queued here, not on the reader's thread: a stop before the exchange starts must find the read
  // queued, or it would have nothing to refuse.
  rediser->AppendReadCmd({"k"});
  std::jthread reader([&] { read = rediser->ExecReadCmds(); });
  std::jthread lister([&] { keys = rediser->GetKeys("*"); });
  // Both connections are made on first use, so they wait in the paused server's accept queue once
  // their exchanges are under way.
  EXPECT_TRUE(Eventually([&] { return server_.PendingConnections() == pending + 2; }));
  rediser->Stop();
  // The joins come before the checks, because read and keys are written on those threads without a
  // lock.
  reader.join();
  lister.join();
  running.join();
  EXPECT_EQ(ErrorOf(read), "redis: client is closed");
  EXPECT_TRUE(keys.empty());
  // Nothing executes a stopped Rediser's pipeline, so nothing is kept in it.
  rediser->AppendAddCmd("p/s/t", "m", 1);
  EXPECT_EQ(rediser->Queued(), 0u);
  server_.Resume();
}

}  // namespace
}  // namespace voq::corvane::pellix::dx
