// The output service pushed and observed: lists go into its queue, bodies are collected from its
// send function, periods are counted in milliseconds instead of seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/jq/runner.h"
#include "internal/messages/output/json_format.h"
#include "internal/messages/output/service.h"
#include "internal/messages/output/test_fixture.h"

namespace voq::internal::messages::output {
namespace {

using namespace std::chrono_literals;
using testing::Conf;
using testing::Logs;
using testing::Record;
using ::voq::testing::support::Eventually;

// Runs one service on its own thread and records each body with its time of sending. Sends arrive
// on the main loop's thread or the timer's, so mutex_ guards what the test thread reads back.
class Pipeline {
 public:
  using Clock = std::chrono::steady_clock;
  using Records = std::vector<tagservice::TagfResponse>;

  // The unit is the length of one configured second: at the default 20ms an idle time of 5 means
  // 100ms.
  explicit Pipeline(const group::ConfEntry& conf, std::chrono::nanoseconds unit = 20ms) {
    service_ = JSONNewWithTimeUnit([this](const FlushDataType& body) { sent(body); }, logs.log, conf, unit);
  }
  // Also covers a test that leaves early on a failed ASSERT: destroying a thread that is still
  // joinable would end the process.
  ~Pipeline() { Stop(); }

  void Start() {
    // Start returns only after a Stop, so it cannot run on the test's thread.
    runner_ = std::thread([this] { service_->Start(); });
  }
  // May be called again, as the destructor does after an explicit Stop: the service returns at
  // once when it is already stopped, and a joined thread is no longer joinable.
  void Stop() {
    (void)service_->Stop();
    if (runner_.joinable()) runner_.join();
  }
  void Push(Records records) { service_->GetQueue().Push(std::move(records)); }

  // Blocks each send until Release; the send announces itself first.
  void HoldSends() { hold_ = true; }
  void Release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    cv_.notify_all();
  }

  // Waits for at least this many bodies; a test that needs an exact number checks the size as
  // well.
  bool WaitBodies(std::size_t count) {
    return Eventually([&] { return Bodies().size() >= count; });
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  std::vector<Clock::time_point> Times() {
    std::lock_guard lock(mutex_);
    return times_;
  }
  bool Sending() const { return sending_.load(); }

  Service& service() { return *service_; }
  SendoutControl& control() { return dynamic_cast<SendoutControl&>(*service_); }

  Logs logs;

 private:
  // Called from flush with the service's lock held, so a send blocked here holds up both the
  // batches and the timer. The flag is raised before waiting, which lets a test see the blocked
  // send.
  void sent(const FlushDataType& body) {
    sending_.store(true);
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return !hold_; });
    bodies_.push_back(body);
    times_.push_back(Clock::now());
    sending_.store(false);
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  // HoldSends writes this without the mutex, so it belongs before Start; starting the thread then
  // makes the value visible to it.
  bool hold_ = false;
  std::atomic<bool> sending_{false};
  std::vector<std::string> bodies_;
  std::vector<Clock::time_point> times_;
  std::unique_ptr<Service> service_;
  std::thread runner_;
};

std::size_t Elements(const std::string& body) {
  return nlohmann::json::parse(body).size();
}

// Records whose items, in list-body mode with the format [{v: .dataValue}], serialise to
// {"v":"<pad>"}: 8 bytes plus the pad.
tagservice::TagfResponse Sized(std::size_t item_size, char fill) {
  // The size must be at least 8, or the unsigned subtraction wraps.
  return Record("t", std::string(item_size - 8, fill));
}

TEST(OutputServiceTest, SizeSendsAndCheckPoints) {
  // Limit 5120: 12 items of 400 bytes fit (4849 + 36), 13 do not; then one of those and 8 of 550
  // fit, a ninth does not; 30 small ones then wait for the idle timer.
  auto conf = Conf("bySize");
  // Twelve items take 12 * 400 bytes, 11 commas and 2 brackets, 4813 in all or 4849 with the
  // reserve of 36; a thirteenth makes 5214. The second body is 400 + 8 * 550 + 8 + 2 = 4810, and
  // one more item would make 5361.
  conf.Threshold.Size = 5120;
  conf.Threshold.SizeIdleTimer = {true, 5};
  conf.Format = "[{v: .dataValue}]";
  Pipeline pipeline(conf);
  Pipeline::Records list;
  for (int i = 0; i < 13; ++i) list.push_back(Sized(400, 'a'));
  for (int i = 0; i < 9; ++i) list.push_back(Sized(550, 'b'));
  for (int i = 0; i < 29; ++i) list.push_back(Sized(20, 'c'));
  // One list is processed under the lock as a whole, so no timer tick falls in between.
  pipeline.Push(std::move(list));
  pipeline.Start();
  ASSERT_TRUE(pipeline.WaitBodies(3));
  const auto bodies = pipeline.Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(Elements(bodies[0]), 12u);
  EXPECT_LE(bodies[0].size() + 36, 5120u);
  EXPECT_EQ(Elements(bodies[1]), 9u);
  // The item that overflowed the first body starts the second.
  EXPECT_EQ(nlohmann::json::parse(bodies[1])[0]["v"].get<std::string>()[0], 'a');
  EXPECT_EQ(Elements(bodies[2]), 30u);
  // Each overflow sets the check point to the number of items sent less 5: 12 gives 7, then 9
  // gives 4. Below the check point items are merged without measuring the body.
  EXPECT_TRUE(pipeline.logs.Contains("size check point update: 7"));
  EXPECT_TRUE(pipeline.logs.Contains("size check point update: 4"));
  // The timer sends 30 items and raises the check point to 25. It does so after the send has
  // returned, hence the wait.
  EXPECT_TRUE(Eventually([&] { return pipeline.logs.Contains("time check point update: 25"); }));
  // Later ticks on the empty buffer leave it alone: a count of 0 asks for -5, which is not above
  // 25.
  EXPECT_EQ(pipeline.control().GetCheckPoint(), 25);
  EXPECT_EQ(pipeline.service().GetTagCount(), 0);
  EXPECT_NE(pipeline.service().GetLastTimeout(), Service::TimePoint());
}

TEST(OutputServiceTest, SizeLimits) {
  // bySize and immediately take the smaller of the configured size and the cap, so 300000 is cut
  // to 262144 and 0 stays 0. byTime ignores the size and uses the cap, which depends on the
  // connection name.
  const struct {
    std::string mode;
    std::int64_t size;
    std::string connection;
    std::int64_t limit;
  } cases[] = {
      {"bySize", 300000, "voq-1", 262144},
      {"bySize", 1000, "voq-1", 1000},
      {"byTime", 10, "voq-1", 262144},
      {"byTime", 10, "my-aws", 131072},
      {"immediately", 0, "azure", 0},
  };
  for (const auto& c : cases) {
    auto conf = Conf(c.mode);
    conf.Threshold.Size = c.size;
    conf.Threshold.Time = 1000;
    conf.Threshold.SetMaxSize(c.connection);
    Pipeline pipeline(conf);
    pipeline.Start();
    EXPECT_TRUE(Eventually([&] { return pipeline.control().GetSizeLimit() == c.limit; })) << c.mode << c.size;
  }
}

TEST(OutputServiceTest, AnItemOverTheLimitGoesOutAlone) {
  auto conf = Conf("bySize");
  // Bodies above 114 bytes are full, as 36 are reserved. The 200-character value is over that
  // alone, while the body for "small" has 100 bytes and is kept.
  conf.Threshold.Size = 150;
  Pipeline pipeline(conf);
  pipeline.Start();
  pipeline.Push({Record("big", std::string(200, 'x'))});
  ASSERT_TRUE(pipeline.WaitBodies(1));
  EXPECT_NE(pipeline.Bodies()[0].find("big"), std::string::npos);
  pipeline.Push({Record("small", 1)});
  // The item is counted before its body is kept: the kept body is what the wait is for.
  EXPECT_TRUE(Eventually([&] { return pipeline.service().GetLastDataLen() > 0; }));
  EXPECT_EQ(pipeline.service().GetTagCount(), 1);
  EXPECT_EQ(pipeline.Bodies().size(), 1u);
}

TEST(OutputServiceTest, ImmediatelySendsEachItem) {
  auto conf = Conf("immediately");
  // The commas make jq give three results for one record, and each result is an item with a send
  // of its own.
  conf.Format = "{a: .tagName}, {b: 2}, {c: [.dataValue]}";
  Pipeline pipeline(conf);
  pipeline.Start();
  pipeline.Push({Record("x", 1)});
  ASSERT_TRUE(pipeline.WaitBodies(3));
  EXPECT_EQ(pipeline.Bodies(), (std::vector<std::string>{R"({"a":"x"})", R"({"b":2})", R"({"c":[1]})"}));
}

TEST(OutputServiceTest, EmptyPeriodsSendNothing) {
  // The two formats cover both empty buffers: "{}" for the built-in layout and an empty string for
  // a list.
  for (const std::string format : {"", "[{n: .tagName}]"}) {
    auto conf = Conf("byTime");
    conf.Threshold.Time = 1;
    conf.Format = format;
    conf.SendOutFormat = "{wrapped: .}";  // would turn "{}" into a body if it ran first
    Pipeline pipeline(conf, 10ms);
    pipeline.Start();
    EXPECT_TRUE(Eventually([&] { return pipeline.logs.Contains("buffer empty, skip flush"); }));
    // Leaves room for several more periods of 10ms, so a body sent by a later tick would show up
    // too.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(pipeline.Bodies().empty()) << format;
  }
}

TEST(OutputServiceTest, LatestValuesWithATimerKeepTheLastValueOfEachTag) {
  auto conf = Conf("byTime", "latestValues");
  conf.Threshold.Time = 1;
  // The custom rate is what keeps the timer in this mode; without it each batch is sent at once,
  // as in the next test.
  conf.CustomSamplingRate = true;
  Pipeline pipeline(conf, 50ms);
  pipeline.Start();
  // Timestamps are in microseconds, so 2000000 is two seconds after the epoch. The second "a"
  // replaces the first instead of joining its list.
  pipeline.Push({Record("a", 1, 1000), Record("b", 5, 1000), Record("a", 2, 2000000)});
  ASSERT_TRUE(pipeline.WaitBodies(1));
  EXPECT_EQ(pipeline.Bodies()[0],
            R"({"tags":{"p":{"s":{"a":{"values":[{"updateTimeStamp":"1970-01-01T00:00:02.000Z","value":2}]},)"
            R"("b":{"values":[{"updateTimeStamp":"1970-01-01T00:00:00.001Z","value":5}]}}}}})");
  // The gathered values go out once: the next tick finds nothing left to send.
  EXPECT_TRUE(Eventually([&] { return pipeline.logs.Contains("buffer empty, skip flush"); }));
  EXPECT_EQ(pipeline.Bodies().size(), 1u);
}

TEST(OutputServiceTest, LatestValuesWithoutACustomRateSendEachBatch) {
  auto conf = Conf("byTime", "latestValues");
  conf.Threshold.Time = 1;  // one hour: a timer would never fire in this test
  conf.CustomSamplingRate = false;
  Pipeline pipeline(conf, 1h);
  pipeline.Start();
  pipeline.Push({Record("a", 1), Record("a", 2)});
  ASSERT_TRUE(pipeline.WaitBodies(1));
  // Both values of "a" are in the body: without the timer nothing is reduced to the latest value.
  EXPECT_NE(pipeline.Bodies()[0].find(R"("value":1},{"updateTimeStamp")"), std::string::npos);
  pipeline.Push({Record("a", 3)});
  ASSERT_TRUE(pipeline.WaitBodies(2));
  EXPECT_NE(pipeline.Bodies()[1].find(R"("value":3)"), std::string::npos);
}

TEST(OutputServiceTest, OnChangeTellsIntegersFromFloats) {
  auto conf = Conf("immediately", "allChangedValues");
  Pipeline pipeline(conf);
  pipeline.Start();
  for (const nlohmann::json& value :
       {nlohmann::json(1), nlohmann::json(1), nlohmann::json(1.0), nlohmann::json(1.0), nlohmann::json(1),
        nlohmann::json::parse(R"({"k":[1]})"), nlohmann::json::parse(R"({"k":[1]})"), nlohmann::json("x")}) {
    pipeline.Push({Record("a", value)});
  }
  // Of the eight values 1, 1.0, 1, the object and "x" go out. Each is compared with the value
  // before it, so the return from 1.0 to 1 counts as a change.
  ASSERT_TRUE(pipeline.WaitBodies(5));
  EXPECT_TRUE(Eventually([&] { return pipeline.service().GetQueue().Count() == 0; }));
  // An empty queue means only that the last list was taken out; the pause gives an unwanted sixth
  // body time to appear.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pipeline.Bodies().size(), 5u);
}

TEST(OutputServiceTest, MinPublishIntervalSpacesTheSends) {
  auto conf = Conf("immediately");
  conf.MinPublishInterval = 10;
  Pipeline pipeline(conf, 20ms);
  pipeline.Start();
  pipeline.Push({Record("a", 1)});
  pipeline.Push({Record("b", 2)});
  ASSERT_TRUE(pipeline.WaitBodies(2));
  const auto times = pipeline.Times();
  // The interval is 10 * 20ms = 200ms, measured from just before each send. The times here are
  // taken inside the send function, so the gap may come out slightly shorter.
  EXPECT_GE(times[1] - times[0], 190ms);
}

TEST(OutputServiceTest, StopDropsTheBuffer) {
  auto conf = Conf("byTime");
  conf.Threshold.Time = 1;
  // With a period of one hour no tick falls into the test, and the five items stay buffered until
  // Stop.
  Pipeline pipeline(conf, 1h);
  pipeline.Start();
  for (int i = 0; i < 5; ++i) pipeline.Push({Record("a" + std::to_string(i), i)});
  ASSERT_TRUE(Eventually([&] { return pipeline.service().GetTagCount() == 5; }));
  pipeline.Stop();
  EXPECT_TRUE(pipeline.Bodies().empty());
  EXPECT_TRUE(pipeline.logs.Contains("[DBUG]"));
  EXPECT_TRUE(pipeline.logs.Contains("timer stopped"));
  EXPECT_TRUE(pipeline.logs.Contains("formater stopped"));
  // A stopped service never starts again.
  pipeline.service().Start();
}

TEST(OutputServiceTest, AStopDuringTheSendOutFormatSendsNothing) {
  auto conf = Conf("immediately");
  conf.SendOutFormat = "last(repeat(1))";
  Pipeline pipeline(conf);
  pipeline.Start();
  pipeline.Push({Record("a", 1)});
  // The built-in layout needs no helper: the one run is the send-out format's.
  ASSERT_TRUE(Eventually([&] { return jq::Runner::Default().Running() == 1; }));
  // Stop cancels the context, which ends the endless program; flush then finds the context done
  // and returns before it sends.
  pipeline.Stop();
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(pipeline.Bodies().empty()) << pipeline.Bodies().front();
  EXPECT_FALSE(pipeline.logs.Contains("sendout format apply error"));
}

TEST(OutputServiceTest, ListBodiesJoinTheRecordsOfAPeriod) {
  auto conf = Conf("byTime");
  conf.Threshold.Time = 1;
  conf.Format = " [{n: .tagName}]";
  // Queued before Start: the batches are merged long before the first tick.
  Pipeline pipeline(conf, 500ms);
  pipeline.Push({Record("a", 1), Record("b", 2)});
  pipeline.Push({Record("c", 3)});
  pipeline.Start();
  ASSERT_TRUE(pipeline.WaitBodies(1));
  EXPECT_EQ(pipeline.Bodies()[0], R"([{"n":"a"},{"n":"b"},{"n":"c"}])");
}

TEST(OutputServiceTest, SendOutFormats) {
  {
    auto conf = Conf("immediately");
    conf.SendOutFormat = R"(if .tags.p.s.a then error("refused") else {out: .tags.p.s} end)";
    Pipeline pipeline(conf);
    pipeline.Start();
    pipeline.Push({Record("a", 1)});
    pipeline.Push({Record("b", 2)});
    ASSERT_TRUE(pipeline.WaitBodies(2));
    // A failing format lets the body go out as it was.
    EXPECT_EQ(pipeline.Bodies()[0].rfind(R"({"tags":)", 0), 0u);
    EXPECT_TRUE(pipeline.logs.Contains("sendout format apply error: refused"));
    EXPECT_EQ(pipeline.Bodies()[1].rfind(R"({"out":{"b":)", 0), 0u);
    // The size counts the body before the send-out format.
    const std::string unformatted =
        R"({"tags":{"p":{"s":{"b":{"values":[{"updateTimeStamp":"2023-11-14T22:13:20.123Z","value":2}]}}}}})";
    EXPECT_EQ(pipeline.service().GetLastUploadSize(), static_cast<std::int64_t>(unformatted.size()));
  }
  {
    // A format that leaves nothing drops that body, and the next body holds only new items.
    auto conf = Conf("immediately");
    // The empty result must still clear the buffer: if "a" stayed in it, the format would drop the
    // next body as well and "b" would not go out.
    conf.SendOutFormat = "if .tags.p.s.a then empty else . end";
    Pipeline pipeline(conf);
    pipeline.Start();
    pipeline.Push({Record("a", 1)});
    pipeline.Push({Record("b", 2)});
    ASSERT_TRUE(pipeline.WaitBodies(1));
    EXPECT_EQ(pipeline.Bodies()[0].find(R"("a")"), std::string::npos);
    EXPECT_NE(pipeline.Bodies()[0].find(R"("b")"), std::string::npos);
  }
}

TEST(OutputServiceTest, StopWaitsForATimerSendUnderWay) {
  auto conf = Conf("byTime");
  conf.Threshold.Time = 1;
  conf.SendOutFormat = "{formatted: .}";
  Pipeline pipeline(conf, 20ms);
  // Set before Start, so that the first timer send is certain to block.
  pipeline.HoldSends();
  pipeline.Start();
  pipeline.Push({Record("a", 1)});
  ASSERT_TRUE(Eventually([&] { return pipeline.Sending(); }));
  std::atomic<bool> stopped{false};
  // Stop needs a thread of its own because it blocks: it waits for Start to finish, which joins
  // the timer task, which is inside the held send.
  std::thread stopper([&] {
    pipeline.Stop();
    stopped.store(true);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopped.load());
  // The format may be shut down only after that send is over, since the send still uses it.
  EXPECT_FALSE(pipeline.logs.Contains("formater stopped"));
  pipeline.Release();
  stopper.join();
  const auto bodies = pipeline.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  // The send-out format had already run when Stop cancelled the context, so the body goes out
  // complete.
  EXPECT_EQ(bodies[0].rfind(R"({"formatted":)", 0), 0u);
}

// Stop marks the service as stopped and shuts the format down even though nothing ran; Start sees
// the mark and returns without entering its loop.
TEST(OutputServiceTest, StopBeforeStartEndsStart) {
  Pipeline pipeline(Conf("bySize"));
  (void)pipeline.service().Stop();
  pipeline.Start();
  pipeline.Stop();  // joins: Start returned at once
  EXPECT_TRUE(pipeline.logs.Contains("formater stopped"));
}

}  // namespace
}  // namespace voq::internal::messages::output
