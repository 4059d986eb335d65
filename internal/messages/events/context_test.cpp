// The event input against the fake platform's audit event stream.
#include "internal/messages/events/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/messages/testing/platform_fixture.h"
#include "testing/support/support.h"

namespace voq::internal::messages::events {
namespace {

using namespace std::chrono_literals;
using ::voq::testing::support::Eventually;

constexpr const char* kAudits = "/api/v1/audits";

// Runs a real Context against the fake platform, which demands the token the input is expected to
// send. Tests begin with Start, feed or cut the fake's stream, then look at the requests, the log
// or the popped records.
class EventsTest : public testing::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    platform().audit_events().require_token(testing::kToken);
  }
  void TearDown() override {
    // The listeners use the fixture's queue and log, so they are stopped before the base class
    // takes the fixture down.
    if (input_) input_->Stop();
    PlatformTest::TearDown();
  }
  Context& Start(tagservice::TagEntry tags) {
    // Assigning over an earlier input destroys it, and its destructor stops and joins the old
    // listeners before the new input runs.
    input_ = std::make_unique<Context>(std::move(tags), "message-group:voq-1:1", queue_, logs_.log, "voq-1");
    input_->Run(0);
    return *input_;
  }
  // The path and query of each audit request still in the fake's log, in log order; clear_log
  // starts the count afresh.
  std::vector<std::string> Targets() {
    std::vector<std::string> targets;
    for (const auto& request : app().routes().requests("GET", kAudits)) targets.push_back(request.target);
    return targets;
  }

  std::unique_ptr<Context> input_;
};

TEST_F(EventsTest, OneListenerForAllEventsOrOnePerCategory) {
  const std::string base = "http://" + platform().app_address() + "/api/v1/audits?monitor=true";
  EXPECT_EQ(Context::getURL(kAllEvents, {}), base);
  EXPECT_EQ(Context::getURL("Maintenance", {"softwarePackageUpdate"}),
            base + "&categories=Maintenance&names=softwarePackageUpdate");
  EXPECT_EQ(Context::getURL("Maintenance", {}), base + "&categories=Maintenance");
  // Names from the configuration stay inside their query values.
  EXPECT_EQ(Context::getURL("a&b=c", {"x,y", "z/w?", "v w"}),
            base + "&categories=a%26b%3Dc&names=x%2Cy,z%2Fw%3F,v%20w");

  Start({{"events", {}}});
  ASSERT_TRUE(platform().audit_events().wait_open(1, 30s));
  EXPECT_EQ(Targets(), (std::vector<std::string>{"/api/v1/audits?monitor=true"}));
  EXPECT_EQ(app().routes().requests("GET", kAudits)[0].header("Authorization"), "Bearer api-token");
  input_->Stop();
  EXPECT_TRUE(logs_.Contains("event origin:$events listener exit"));
  // Without this the first input's request would stay in Targets(), and one old plus one new
  // request would already satisfy the wait for two.
  app().routes().clear_log();

  // Two categories under "events" must give two requests; the provider "P" must add none.
  Start({{"events", {{"Maintenance", {"softwarePackageUpdate"}}, {"Security", {}}}}, {"P", {{"S", {"t"}}}}});
  // The first input's stream may still count as open in the fake: wait for both new requests.
  ASSERT_TRUE(Eventually([&] { return Targets().size() == 2; }));
  auto targets = Targets();
  // The listeners are separate tasks, so their requests can arrive in either order.
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets,
            (std::vector<std::string>{"/api/v1/audits?monitor=true&categories=Maintenance&names=softwarePackageUpdate",
                                      "/api/v1/audits?monitor=true&categories=Security"}));
  EXPECT_TRUE(logs_.Contains("event origin:Maintenance listener start"));
  EXPECT_TRUE(logs_.Contains("listening events url:" + base + "&categories=Security"));
}

// Of the nine lines pushed, two become records. The others are stream fields, a blank line,
// unreadable data, and events whose source contains "voq" in some letter case.
TEST_F(EventsTest, EventLinesBecomeRecords) {
  Start({{"events", {}}});
  ASSERT_TRUE(platform().audit_events().wait_open(1, 30s));
  auto& stream = platform().audit_events();
  stream.push_line("id: 1");
  stream.push_line("event: audit");
  stream.push_line(R"(data:{"id":1,"category":"System","severity":"info","message":"login","detail":"by voq",)"
                   R"("source":"the VOQ App","createdAt":"2023-11-14T22:13:20Z"})");
  stream.push_line("");
  stream.push_line("data:not json");
  // The space after "data:" reaches the JSON parser, which skips leading whitespace.
  stream.push_line(R"(data: {"id":2,"category":"Maintenance","severity":"notice","message":"softwarePackageUpdate",)"
                   R"("detail":"updated <1>","source":"admin","createdAt":"2023-11-14T22:13:20.987654Z"})");
  stream.push_line("data:");
  const auto before = std::chrono::system_clock::now();
  // Both the source and the time are bad here; the source is checked first, so the event is
  // dropped before its time is parsed.
  stream.push_line(R"(data:{"category":"Security","message":"x","source":"voQ","createdAt":"x"})");
  stream.push_line(R"(data:{"category":"Security","message":"late","source":"root","createdAt":"yesterday"})");

  // Events keep their order in the queue, so getting the Maintenance event first shows that the
  // System event pushed before it was dropped.
  auto first = Pop();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  const auto& event = first->front();
  EXPECT_EQ(event.PrvdName, "events");
  EXPECT_EQ(event.SrcName, "Maintenance");
  EXPECT_EQ(event.TagName, "softwarePackageUpdate");
  EXPECT_EQ(event.Value, nlohmann::json("updated <1>"));
  // 2023-11-14T22:13:20Z is 1700000000 seconds after the epoch; the .987654 is cut off before the
  // scaling to microseconds.
  EXPECT_EQ(event.Ts, 1700000000000000u) << "whole seconds times 10^6";
  EXPECT_EQ(event.Type, "");
  EXPECT_EQ(event.EventSeverity, "notice");
  EXPECT_EQ(event.EventUser, "admin");

  auto second = Pop();
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(second->front().TagName, "late") << "events from the agent itself are dropped";
  const auto stamped = std::chrono::system_clock::time_point(std::chrono::microseconds(second->front().Ts));
  // The stamp is cut to whole seconds, so it can lie before the moment noted: arriving at 10.95 s
  // after a note at 10.9 s gives 10 s. Flooring the note as well keeps the comparison true.
  EXPECT_GE(stamped, std::chrono::floor<std::chrono::seconds>(before)) << "an unreadable time is the arrival time";
  EXPECT_TRUE(logs_.Contains("get incorrect event time data:yesterday"));
  EXPECT_TRUE(logs_.Contains("get incorrect data:data:not json, json ummarshal failed"));
  EXPECT_TRUE(logs_.Contains("get incorrect data:data:, json ummarshal failed"));
  // One listener handles the lines in order and "late" was the last, so nothing can still be on
  // its way to the queue.
  EXPECT_EQ(queue_.Count(), 0u);
}

TEST_F(EventsTest, ACutStreamIsReconnectedAfterFiveSeconds) {
  Start({{"events", {}}});
  ASSERT_TRUE(platform().audit_events().wait_open(1, 30s));
  platform().audit_events().cut();
  ASSERT_TRUE(Eventually([&] { return logs_.Contains("reconnect after 5 sec..."); }));
  EXPECT_TRUE(logs_.Contains("reader read bytes failed, error:EOF"));
  // The count of 2 includes the stream that was cut, so this waits for the reconnect, which comes
  // after the 5 s delay. A line pushed earlier would have no stream to travel on.
  ASSERT_TRUE(platform().audit_events().wait_opened(2, 30s));
  ASSERT_TRUE(platform().audit_events().wait_open(1, 30s));
  platform().audit_events().push_line(R"(data:{"category":"c","message":"after","createdAt":"2023-11-14T22:13:20Z"})");
  auto list = Pop();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->front().TagName, "after");
}

TEST_F(EventsTest, ARefusedStreamIsLoggedAndTheStopEndsTheWait) {
  // The input still sends "api-token", so the fake answers 401 and the listener goes into its
  // reconnect wait.
  platform().audit_events().require_token("another token");
  Start({{"events", {}}});
  ASSERT_TRUE(Eventually([&] { return logs_.Contains("reconnect after 5 sec..."); }));
  EXPECT_TRUE(logs_.Contains("event service got response status code 401"));
  // Falls into the 5 s wait, which the cancelled context must end.
  input_->Stop();

  // Nothing listens: the transport error.
  platform().stop();
  input_.reset();
  Start({{"events", {}}});
  // With the server gone there is no response at all, so the failure takes the transport branch of
  // attempt instead of the status branch.
  ASSERT_TRUE(Eventually([&] { return logs_.Contains("event service get failed, error:Get \""); }));
}

TEST_F(EventsTest, StopEndsABlockedReadAtOnce) {
  // Three listeners are held open with no line sent, so each is waiting in its read when the stop
  // comes.
  Start({{"events", {{"A", {}}, {"B", {}}, {"C", {}}}}});
  ASSERT_TRUE(platform().audit_events().wait_open(3, 30s));
  input_->Stop();
  // Stop joins the tasks, so their exit messages are already logged when it returns and need no
  // polling.
  EXPECT_TRUE(logs_.Contains("event origin:C listener exit"));
  EXPECT_FALSE(logs_.Contains("reconnect after 5 sec...")) << "a stop is no failure";
  // The fake may notice the closed connections a little later, hence the polling.
  ASSERT_TRUE(Eventually([&] { return platform().audit_events().open_streams() == 0; }));
  input_->Stop();  // a second stop does nothing
}

}  // namespace
}  // namespace voq::internal::messages::events
