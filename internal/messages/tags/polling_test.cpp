// The tag input's polling part and the system-tag switch against the fake tag hub.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/messages/tags/tags_entry.h"
#include "internal/messages/testing/platform_fixture.h"
#include "internal/task/clock.h"
#include "testing/support/support.h"

namespace voq::internal::messages::tags {
namespace {

using namespace std::chrono_literals;
using ::voq::testing::fakeplatform::Answer;
using ::voq::testing::fakeplatform::LoggedRequest;
using ::voq::testing::fakeplatform::TagMonitor;
using ::voq::testing::support::Eventually;

// Time and type are the same for each record, even for a value such as 12.5, so tests tell records
// apart by name and value.
nlohmann::json HubRecord(const std::string& provider, const std::string& source, const std::string& tag,
                         nlohmann::json value) {
  return {{"prvdName", provider}, {"srcName", source},      {"tagName", tag},
          {"dataValue", value},   {"ts", 1700000000000001}, {"dataType", "int32"}};
}

// Drives a complete TagsEntry against the fake hub: Start runs it on a thread of its own, the test
// takes lists from the queue, and Stop ends the thread. A test that starts a second input must
// call Stop first, because Start replaces the entry that the running thread still uses.
class PollingTest : public testing::PlatformTest {
 protected:
  // Runs a tag input of group `group` of voq-1 until Stop() or the end of the test.
  // The polling follows `time` when given, else the steady clock.
  TagsEntry& Start(const tagservice::TagEntry& tags, std::int64_t interval, int group = 1,
                   std::shared_ptr<task::TimeSource> time = nullptr) {
    entry_ = std::make_unique<TagsEntry>(queue_, logs_.log, tags, "message-group:voq-1:" + std::to_string(group));
    // The old entry is already gone here, so the clock it may have followed can be released.
    time_ = std::move(time);
    // The time source has to be set before the thread exists, since the setter takes no lock and
    // the polling reads the pointer.
    if (time_) entry_->H.UseTimeSource(*time_);
    runner_ = std::jthread([this, interval] { entry_->Run(interval); });
    return *entry_;
  }
  // The order matters: Stop makes Run return, the join waits for that, and only then may the entry
  // be destroyed. A second call finds no entry and does nothing, so a test may stop early and
  // leave TearDown to call it again.
  void Stop() {
    if (!entry_) return;
    entry_->Stop();
    runner_.join();
    entry_.reset();
  }
  // The input uses the queue and the logs of the fixture, so it has to end before the base class
  // takes things down.
  void TearDown() override {
    Stop();
    PlatformTest::TearDown();
  }
  std::vector<LoggedRequest> Reads(const std::string& provider, const std::string& source) {
    return app().routes().requests("GET", TagMonitor::ReadRoute(provider, source));
  }

  std::shared_ptr<task::TimeSource> time_;  // outlives the entry that follows it
  std::unique_ptr<TagsEntry> entry_;
  // Declared last and so destroyed first: the thread is joined before the entry it runs on goes
  // away.
  std::jthread runner_;
};

// Two sources with tags, one without and the "events" provider: only the first two may lead to
// reads, and their records share one list per cycle.
TEST_F(PollingTest, EachCyclePushesOneListOfTheSourcesRecords) {
  platform().tag_monitor().set_records("P", "S", {HubRecord("P", "S", "A", 1), HubRecord("P", "S", "B", 2)});
  platform().tag_monitor().set_records("Q", "T", {HubRecord("Q", "T", "C", 3)});
  Start({{"P", {{"S", {"A", "B"}}, {"none", {}}}}, {"Q", {{"T", {"C"}}}}, {"events", {}}}, 1);

  // Two rounds show that a later cycle brings the full set again, not just what changed.
  for (int cycle = 0; cycle < 2; ++cycle) {
    auto list = Pop();
    ASSERT_TRUE(list) << cycle;
    ASSERT_EQ(list->size(), 3u) << cycle;
    std::vector<std::string> tags;
    for (const auto& record : *list) tags.push_back(record.PrvdName + "/" + record.SrcName + "/" + record.TagName);
    // Sorted because the test does not fix the order in which the sources' records are joined; 2
    // from P/S and 1 from Q/T make the 3 expected.
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(tags, (std::vector<std::string>{"P/S/A", "P/S/B", "Q/T/C"}));
  }
  const auto reads = Reads("P", "S");
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads[0].target, "/api/v1/tags/monitor/P/S?tags=A,B");
  EXPECT_EQ(reads[0].header("Authorization"), "Bearer api-token");
  EXPECT_EQ(reads[0].header("Content-Type"), "application/json");
  EXPECT_TRUE(reads[0].body.empty());
  // A source without tags is skipped before any request is made, and the skip leaves a line in the
  // log.
  EXPECT_TRUE(Reads("P", "none").empty());
  EXPECT_TRUE(logs_.Contains("tagNames array len == 0. (P/none)"));
  for (const auto& request : app().requests())
    EXPECT_EQ(request.target.find("/api/v1/tags/monitor/events"), std::string::npos);
}

// Covers a refusal, an empty body, text that is not JSON, data of the wrong type and a valid
// answer without records. Each must leave its own warning and still produce an empty list, so a
// consumer sees the cycle go by.
TEST_F(PollingTest, EachFailedReadWarnsAndTheCycleStillPushes) {
  struct Case {
    Answer answer;
    std::string warning;
  };
  const Case cases[] = {
      {Answer::Json(400, R"({"message":"tag(s) not exist"})"), R"({"message":"tag(s) not exist"})"},
      {Answer::Json(200, ""), "error code: 200,\nmessage: ,\nerror: <nil>\n"},
      {Answer::Json(200, "<html>"), "fail to decode pellix response: 200,\nmessage: <html>,\nerror: invalid character"},
      {Answer::Json(200, R"({"data":{}})"),
       "fail to decode pellix response: 200,\nmessage: {\"data\":{}},\nerror: json: cannot unmarshal object"},
      {Answer::Json(200, R"({"data":[],"count":0})"), R"(invalid pellix response(empty), {"data":[],"count":0})"},
  };
  // The input is stopped at the end of each case, so the next answer is scripted before a fresh
  // input makes its first read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    app().script("GET", TagMonitor::ReadRoute("P", "S"), c.answer);
    Start({{"P", {{"S", {"A"}}}}}, 1);
    const auto list = Pop();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    EXPECT_TRUE(logs_.Contains(c.warning));
    Stop();
  }
}

TEST_F(PollingTest, ASlowCycleWarnsAndTheNextStartsAtOnce) {
  platform().tag_monitor().set_records("P", "S", {HubRecord("P", "S", "A", 1)});
  // Each read takes 1.5 s of the polling's clock, half an interval more than the interval; the
  // clock moves only then, so a cycle that waited out another interval after the overrun would
  // wait for ever. The fake's handlers may still answer a read after the polling has stopped:
  // they share the clock rather than point into this test's frame.
  auto clock = std::make_shared<task::ManualClock>();
  // The handler moves the clock itself, so a cycle costs 1.5 s of polling time without a real
  // delay.
  app().routes().respond("GET", TagMonitor::ReadRoute("P", "S"), [clock](const LoggedRequest&) {
    clock->advance(1500ms);
    return Answer{.body = R"({"data":[{"tagName":"A","ts":1}],"count":1})"};
  });
  Start({{"P", {{"S", {"A"}}}}}, 1, 1, clock);
  ASSERT_TRUE(Pop());
  // After the first cycle the clock stands still until another read is made, so this list can only
  // arrive if the polling does not wait first.
  ASSERT_TRUE(Pop()) << "the next cycle starts right after the slow one";
  // The line compares the 1 s interval with the 1.5 s measured on the manual clock.
  EXPECT_TRUE(logs_.Contains("polling interval(1s) <= cost(1.5s)")) << "the durations print as Go prints them";
}

TEST_F(PollingTest, SystemTagsAreSwitchedOnWhileTheGroupRunsAndReadLikeOthers) {
  platform().tag_monitor().set_records(
      "system", "status",
      {HubRecord("system", "status", "cpuUsage", 12.5), HubRecord("system", "status", "memoryUsage", 40)});
  // The last argument makes this group 2, which is where the "_2" at the end of the expected id
  // comes from.
  Start({{"system", {{"status", {"cpuUsage", "memoryUsage"}}}}}, 1, 2);
  const auto list = Pop();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  // The disable call is made by Stop, so the controls can be counted only afterwards: one enable
  // and one disable.
  Stop();

  const std::string body = R"({"id":"message-group_voq-1_2","list":{"system":{"status":["cpuUsage","memoryUsage"]}}})";
  const auto controls = platform().tag_monitor().controls();
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_EQ(controls[0].action, "enable");
  EXPECT_EQ(controls[0].body, body);
  EXPECT_EQ(controls[1].action, "disable");
  // Switching off must name the same id, source and tags as switching on.
  EXPECT_EQ(controls[1].body, body);
  // A single enable for the run shows that the switch belongs to the start and is not repeated
  // with the cycles.
  const auto enables = app().routes().requests("POST", "/api/v1/tags/monitor/enable");
  ASSERT_EQ(enables.size(), 1u);
  EXPECT_EQ(enables[0].header("Authorization"), "Bearer api-token");
  EXPECT_EQ(Reads("system", "status")[0].target, "/api/v1/tags/monitor/system/status?tags=cpuUsage,memoryUsage");
}

// The system tags are switched one source at a time, so "status" and "empty" cause separate calls.
// A refusal must not keep the input from reading.
TEST_F(PollingTest, ARefusedSystemTagSwitchIsLoggedAndReadingGoesOn) {
  app().script("POST", "/api/v1/tags/monitor/enable", Answer::Json(400, R"({"message":"invalid input, err: no"})"));
  platform().tag_monitor().set_records("system", "status", {HubRecord("system", "status", "cpuUsage", 1)});
  Start({{"system", {{"status", {"cpuUsage"}}, {"empty", {}}}}}, 1);
  ASSERT_TRUE(Pop());
  EXPECT_TRUE(logs_.Contains(
      R"(system tags control[tags/monitor/enable, {"id":"message-group_voq-1_1","list":{"system":{"status":["cpuUsage"]}}}], err:{"message":"invalid input, err: no"})"));
  Stop();
  // A source without tags switches an empty list.
  bool empty_list = false;
  // The whole list is searched because the order of the two sources' calls is not part of what is
  // tested.
  for (const auto& control : platform().tag_monitor().controls()) {
    empty_list |= control.body == R"({"id":"message-group_voq-1_1","list":{"system":{}}})";
  }
  EXPECT_TRUE(empty_list);
}

TEST_F(PollingTest, NamesFromTheConfigurationArriveEscaped) {
  // The hub holds records for two of the three names asked for. The missing "t,2" reduces the list
  // to two records and does not fail the read.
  platform().tag_monitor().set_records("a/b&c", "s?x",
                                       {HubRecord("a/b&c", "s?x", "t&1", 1), HubRecord("a/b&c", "s?x", "t/3?", 3)});
  Start({{"a/b&c", {{"s?x", {"t&1", "t,2", "t/3?"}}}}}, 1);
  const auto list = Pop();
  ASSERT_TRUE(list);
  std::vector<std::string> tags;
  for (const auto& record : *list) tags.push_back(record.TagName);
  // The names come back in their plain form; the escaping exists only in the request target.
  EXPECT_EQ(tags, (std::vector<std::string>{"t&1", "t/3?"}));
  const auto reads = Reads("a/b&c", "s?x");
  ASSERT_FALSE(reads.empty());
  // Inside "t,2" the comma travels as %2C, so the raw commas still separate exactly three names.
  EXPECT_EQ(reads[0].target, "/api/v1/tags/monitor/a%2Fb%26c/s%3Fx?tags=t%261,t%2C2,t%2F3%3F");
}

TEST_F(PollingTest, AStopWhileAReadHangsEndsTheInput) {
  app().script("GET", TagMonitor::ReadRoute("P", "S"), Answer{.hang = true});
  Start({{"P", {{"S", {"A"}}}}}, 1);
  // Waiting for the request makes sure that Stop meets a read in flight, not an input that has yet
  // to begin.
  ASSERT_TRUE(app().routes().wait_for_requests(1, 30s));
  Stop();
  EXPECT_EQ(queue_.Count(), 0u) << "a stopped cycle pushes nothing";
  // A stop right after the start, before the input has chosen its way of reading.
  Start({{"P", {{"S", {"A"}}}}}, 1);
  // Here Stop may run before Run has chosen a part; it must then either wait for the choice or
  // make Run give up, and the join inside Stop shows that the thread ends.
  Stop();
}

TEST_F(PollingTest, AFullQueueHoldsThePollingUntilTheStop) {
  platform().tag_monitor().set_records("P", "S", {HubRecord("P", "S", "A", 1)});
  // Empty lists fill the queue to its capacity, so the first cycle finds no room for its push.
  for (std::size_t i = 0; i < queue_.Capacity(); ++i) ASSERT_TRUE(queue_.Pushv2({}));
  Start({{"P", {{"S", {"A"}}}}}, 1);
  // Once the read is seen, the cycle has begun and its list is on the way to the full queue.
  ASSERT_TRUE(Eventually([&] { return !Reads("P", "S").empty(); }));
  Stop();
  // The count is unchanged: the waiting list was dropped on the stop, and nothing was removed to
  // make room for it.
  EXPECT_EQ(queue_.Count(), queue_.Capacity());
}

}  // namespace
}  // namespace voq::internal::messages::tags
