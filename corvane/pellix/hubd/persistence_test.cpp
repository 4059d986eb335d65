/*
 * Drives the daemon against a real Redis server that the fixture owns and checks what reaches it.
 * A value published by the fixture's device goes into the daemon's cache and, in persistence mode,
 * into a command queue; each execution of the queue writes the cached records into one sorted set
 * per topic, scored by their stamps. The tests look at the sets through a separate client, polling
 * with Eventually because the running daemon works on its own ticks. Settle comes before a check
 * of the cache or the queue, so that published changes have arrived.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "corvane/internal/utils/clock.h"
#include "corvane/pellix/dx/codec.h"
#include "corvane/pellix/hubd/pellixd.h"
#include "corvane/pellix/hubd/pellixd_test_fixture.h"
#include "testing/redis/redis_client.h"
#include "testing/redis/redis_server.h"
#include "testing/support/support.h"

namespace voq::corvane::pellix::hubd {
namespace {

using namespace std::chrono_literals;
using voq::internal::task::Context;
using voq::testing::redis::RedisClient;
using voq::testing::redis::RedisServer;
using voq::testing::support::Eventually;

using Texts = std::vector<std::string>;

class PersistenceTest : public PellixdTest {
 protected:
  // The zero wait lets creation go on without a pause; the tests about waiting set their own.
  PellixdOptions Options() const {
    PellixdOptions options;
    options.redis.address = server_.socket();
    options.redis.wait = 0ms;
    return options;
  }
  std::unique_ptr<Pellixd> MakePersistent() { return Make("persistence", Options()); }
  std::int64_t Now() const { return internal::utils::GetTimeStampUs(); }

  // Declared before client_, whose initializer asks it for the socket; the reverse order of
  // destruction also closes the client first.
  RedisServer server_;
  RedisClient client_{server_.socket()};
};

TEST_F(PersistenceTest, ChangesAreStoredAsTheCachedRecordsInOneExchangeASecond) {
  auto daemon = MakePersistent();
  ASSERT_TRUE(daemon);
  auto* keeper = daemon.get();
  // Changes before the executer runs wait in the queue for its first tick.
  PublishFromDevice("ms", 1, 1'700'000'000'000);
  PublishFromDevice("us", 2, 1'700'000'000'000'000);
  ASSERT_TRUE(device_->Publish("dev", "s", "raw", vartek::NewValue(std::vector<std::uint8_t>{0x00, 0xFF, 0x0A}),
                               vartek::kRaw, 1'700'000'000'000'001));
  Settle();
  EXPECT_EQ(keeper->rediser()->Queued(), 3u);

  // The server counts reads from every connection, so the difference between two samples shows how
  // often the daemon wrote to it.
  const auto readsBefore = client_.InfoNumber("stats", "total_reads_processed");
  Running hub(std::move(daemon));
  int polls = 0;
  ASSERT_TRUE(Eventually([&] {
    ++polls;
    return client_.Run({"EXISTS", "dev/s/ms", "dev/s/us", "dev/s/raw"}).integer == 3;
  }));
  // This INFO is a read as well and so is each poll, hence the subtraction below: after 3 polls
  // the counter has grown by 6, and 6 - 3 - 1 leaves the daemon's 2.
  const auto readsAfter = client_.InfoNumber("stats", "total_reads_processed");
  // Besides this test's own commands: the start's retention pass (KEYS) and one exchange with
  // every change.
  EXPECT_EQ(readsAfter - readsBefore - polls - 1, 2);

  // The first stamp was published as 1'700'000'000'000 milliseconds and is scored 1000 times
  // larger, equal to the second; the third differs by its last microsecond.
  const struct {
    const char* topic;
    const char* score;
  } stored[] = {
      {"dev/s/ms", "1700000000000000"},
      {"dev/s/us", "1700000000000000"},
      {"dev/s/raw", "1700000000000001"},
  };
  for (const auto& s : stored) {
    SCOPED_TRACE(s.topic);
    const auto cached = hub->dxMgmt()->cache()->Get(s.topic);
    ASSERT_TRUE(cached);
    EXPECT_EQ(client_.Run({"TYPE", s.topic}).str, "zset");
    // The set's one member is the whole cached record, byte for byte, followed by its score.
    EXPECT_EQ(client_.Run({"ZRANGE", s.topic, "0", "-1", "WITHSCORES"}).texts(), (Texts{*cached, s.score}));
    // In this mode AtMs holds microseconds, whatever its name says, and agrees with the score.
    EXPECT_EQ(dx::ReadBack(*cached)->AtMs, std::stoull(s.score));
  }
  EXPECT_EQ(hub->Read("dev/s/raw").Value.string(), "00ff0a");

  // While it runs, too.
  PublishFromDevice("later", 3, 1'700'000'000'000'002);
  EXPECT_TRUE(Eventually([&] { return client_.Run({"ZCARD", "dev/s/later"}).integer == 1; }));
}

TEST_F(PersistenceTest, MillisecondStampsBecomeMicrosecondsInPersistenceModeOnly) {
  // The middle rows pin the border: 9'999'999'999'999 is still taken as milliseconds and
  // multiplied by 1000, while 10'000'000'000'000 is kept as it stands.
  const struct {
    const char* mode;
    std::uint64_t stamp;
    std::uint64_t kept;
  } cases[] = {
      {"persistence", 1'700'000'000'000, 1'700'000'000'000'000},
      {"persistence", 1'700'000'000'000'000, 1'700'000'000'000'000},
      {"persistence", 9'999'999'999'999, 9'999'999'999'999'000},
      {"persistence", 10'000'000'000'000, 10'000'000'000'000},
      {"cache", 1'700'000'000'000, 1'700'000'000'000},
      {"cache", 1'700'000'000'000'000, 1'700'000'000'000'000},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.stamp));
    // A tag of its own for each round, since the rounds share one server and an earlier record
    // must not answer for a later one.
    const std::string tag = "stamp" + std::to_string(round++);
    auto daemon = Make(c.mode, Options());
    ASSERT_TRUE(daemon);
    PublishFromDevice(tag, 1, c.stamp);
    Settle();
    EXPECT_EQ(daemon->Read("dev/s/" + tag).AtMs, c.kept);
    // Only a daemon with a rediser has a queue to check. It is not running here, so the test
    // executes the queue by hand instead of waiting for a tick.
    if (daemon->rediser()) {
      daemon->rediser()->ExecCmds();
      EXPECT_EQ(client_.Run({"ZSCORE", "dev/s/" + tag, *daemon->dxMgmt()->cache()->Get("dev/s/" + tag)}).str,
                std::to_string(c.kept));
    }
  }
}

TEST_F(PersistenceTest, RetentionRemovesOlderMembersAtItsPasses) {
  // Scores are microseconds: "old" lies 10 seconds back, beyond the retention of 2'000 ms, and
  // "future" an hour ahead, so it outlives every pass of the test.
  const auto now = Now();
  client_.Run(
      {"ZADD", "dev/s/r", std::to_string(now - 10'000'000), "old", std::to_string(now + 3'600'000'000), "future"});
  Running hub(MakePersistent(), 2'000);
  // The pass at the start.
  ASSERT_TRUE(Eventually([&] { return client_.Run({"ZRANGE", "dev/s/r", "0", "-1"}).texts() == Texts{"future"}; }));
  // A member scored now is gone at a pass once it is older than the retention time.
  client_.Run({"ZADD", "dev/s/r", std::to_string(Now()), "recent"});
  // "recent" sorts before "future", so the list equals the expected one only after a pass has
  // removed it.
  EXPECT_TRUE(Eventually([&] { return client_.Run({"ZRANGE", "dev/s/r", "0", "-1"}).texts() == Texts{"future"}; }));
  EXPECT_EQ(client_.Run({"ZSCORE", "dev/s/r", "recent"}).type, 4 /* nil */);
}

TEST_F(PersistenceTest, ManyStoredTopicsDoNotStallTheStart) {
  // More topics than the worker's queue holds.
  std::vector<std::vector<std::string>> seed;
  // Score 1 is one microsecond after the epoch, so the first pass finds every member too old.
  for (int n = 0; n < 1500; ++n) seed.push_back({"ZADD", "old/s/t" + std::to_string(n), "1", "m"});
  client_.Pipeline(seed);
  Running hub(MakePersistent());
  // Redis deletes a sorted set with its last member, so an empty database means that all 1500
  // topics were handled.
  EXPECT_TRUE(Eventually([&] { return client_.Run({"DBSIZE"}).integer == 0; }));
  PublishFromDevice("after", 1);
  EXPECT_TRUE(Eventually([&] { return client_.Run({"ZCARD", "dev/s/after"}).integer == 1; }));
}

TEST_F(PersistenceTest, WithoutAServerChangesAndReadsGoOnAndALaterServerIsUsed) {
  server_.Stop();
  PellixdOptions options = Options();
  options.redis.wait = 100ms;
  const auto before = std::chrono::steady_clock::now();
  auto daemon = Make("persistence", options);
  ASSERT_TRUE(daemon);
  // Creation sits out the whole wait and still gives a daemon, although no server answers.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 100ms);
  Running hub(std::move(daemon));

  PublishFromDevice("a", 1);
  Settle();
  EXPECT_EQ(hub->Read("dev/s/a").Value.number_text(), "1");
  EXPECT_EQ(hub->Keys("dev", "s"), (Texts{"dev/s/a"}));
  // The queue is executed (and fails) every second; it does not grow.
  EXPECT_TRUE(Eventually([&] { return hub->rediser()->Queued() == 0; }));

  server_.Start();
  // A new client, because client_ was set up before the server stopped.
  RedisClient client(server_.socket());
  PublishFromDevice("b", 2);
  // Only "b" is looked for: the queue was already emptied of "a" while there was no server.
  EXPECT_TRUE(Eventually([&] { return client.Run({"ZCARD", "dev/s/b"}).integer == 1; }));
  EXPECT_EQ(hub->Read("dev/s/b").Value.number_text(), "2");
}

TEST_F(PersistenceTest, AStopDuringTheWaitAndABadRetentionTimeFail) {
  PellixdOptions options = Options();
  options.parent = Context::WithCancel(Context::Background());
  // The server is up in this test, so the failure comes from cancelling the wait. Without the
  // cancel, creation could block for ten minutes.
  options.redis.wait = 10min;
  // Declared after options, so the thread is joined before the context it cancels goes away.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    options.parent->cancel();
  });
  auto made = NewPellixd("persistence", hub_.get(), subscriber_.get(), options);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "pellixd create redis client failed");

  auto daemon = MakePersistent();
  ASSERT_TRUE(daemon);
  EXPECT_EQ(ErrorOf(daemon->Run(0)), "pellixd invalid retention time 0ms");
}

TEST_F(PersistenceTest, DaemonsReplacedWhileChangesFlow) {
  // Publishes until the test ends, so each daemon starts and stops amid changes.
  const ChangesFlowing flowing(*device_);
  const char* const modes[] = {"persistence", "cache", "persistence", "dx", "Cache"};
  for (int round = 0; round < 10; ++round) {
    // Lives for one round: the old daemon is gone before the next is made. Ten rounds go through
    // the five modes twice.
    Running hub(Make(modes[round % std::size(modes)], Options()), 1'000);
    (void)hub->ReadBulk({"dev/s/flow1", "dev/s/flow2"});
    // Rounds 0, 3, 6 and 9 stay up, one each in "persistence", "dx", "cache" and "Cache"; the
    // others are replaced at once.
    if (round % 3 == 0) std::this_thread::sleep_for(1100ms);  // let an execution and a pass run
  }
  Running last(MakePersistent());
  EXPECT_TRUE(Eventually([&] { return client_.Run({"ZCARD", "dev/s/flow7"}).integer > 0; }));
}

}  // namespace
}  // namespace voq::corvane::pellix::hubd
