// Message groups at run time with the real worker: waiting for the connection, message ids and
// creation times, restarts, stops, the inputs a selection starts, and the monitor's reports.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <thread>

#include "internal/messages/group/message_id.h"
#include "pkg/remote/table_monitor.h"
#include "plugin/message/group_entry.h"
#include "plugin/message/test_fixture.h"

namespace voq::plugin::message {
namespace {

using namespace std::chrono_literals;
using ::voq::testing::support::Eventually;
// A message id is the group's id times this base plus a counter that starts at 1, so the first
// message of group 4 is 4 * kBase + 1.
constexpr std::int64_t kBase = internal::messages::group::kMessageIDBase;

class RuntimeTest : public testing::MessageFixture {
 protected:
  // The states of the enabled groups, in the monitor's order.
  std::vector<std::string> States() {
    // Item 2 of a report is the connection state; the monitor test below pins the order of the
    // items. Disabled groups have no report, so an index here is not an index into the file.
    std::vector<std::string> states;
    for (const auto& report : plugin_->GetMonitor()) states.push_back(report.items(2).stringdata());
    return states;
  }
  // Before Connect there may be no connection object, and the list is then empty. The ids come in
  // the order of delivery, on which the check for gaps relies.
  std::vector<std::int64_t> DeliveredIDs() {
    std::vector<std::int64_t> ids;
    if (connection_) {
      for (const auto& delivery : connection_->Delivered()) ids.push_back(delivery.message.messageid());
    }
    return ids;
  }
};

TEST_F(RuntimeTest, AGroupWaitsForItsConnectionThenNumbersItsMessages) {
  ServeTag(1);
  Write(File(), "[" + Group(4, true, true) + "]");
  Start(Fast());
  // The waiting state has to be seen before Connect, otherwise the test would not show that the
  // group held back for its connection.
  ASSERT_TRUE(Eventually([&] { return States() == std::vector<std::string>{"waiting"}; }));
  EXPECT_TRUE(Logged("[origin:message-group:voq-1:4] - waiting target connection ready"));

  // Taken before the connection exists, this is a lower bound for the creation time of every
  // message that follows.
  const auto before = internal::messages::group::CreationTime();
  Connect();
  ASSERT_TRUE(Eventually([&] { return connection_->DeliveredCount() >= 3; }));
  EXPECT_EQ(States(), std::vector<std::string>{"ready"});
  const auto deliveries = connection_->Delivered();
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& message = deliveries[i].message;
    EXPECT_EQ(message.messageid(), 4 * kBase + static_cast<std::int64_t>(i) + 1);
    EXPECT_GE(message.created(), before) << "milliseconds since the epoch";
    EXPECT_LE(message.created(), internal::messages::group::CreationTime());
    EXPECT_EQ(message.topic(), "dev/data");
    EXPECT_EQ(message.data(),
              R"({"tags":{"P":{"S":{"A":{"values":[{"updateTimeStamp":"2023-11-14T22:13:20.000Z","value":1}]}}}}})");
  }

  // A restart counts from 1 again; the ids run on by one everywhere else.
  ASSERT_TRUE(worker_->ReloadPluginsOfConnection("voq-1"));
  // The count is read after the reload has returned, so the two further deliveries awaited here
  // carry the list past the restart.
  const std::size_t seen = connection_->DeliveredCount();
  ASSERT_TRUE(Eventually([&] { return connection_->DeliveredCount() >= seen + 2; }));
  const auto ids = DeliveredIDs();
  int restarts = 0;
  EXPECT_EQ(ids.front(), 4 * kBase + 1);
  // The first id is checked on its own above. From then on a first id marks a restart, and any
  // other must be one more than its neighbour: counters 1, 2, 3, 1, 2 make one restart and no gap.
  for (std::size_t i = 1; i < ids.size(); ++i) {
    if (ids[i] == 4 * kBase + 1) {
      ++restarts;
    } else {
      EXPECT_EQ(ids[i], ids[i - 1] + 1) << i;
    }
  }
  EXPECT_EQ(restarts, 1);
}

TEST_F(RuntimeTest, AGroupWhoseConnectionNeverComesStopsWithoutTheStopSteps) {
  Write(File(), "[" + Group(1) + "]");
  PluginOptions options = Fast();
  // The default timings take the place of those that Fast() sets, for this test alone.
  options.group.timings = GroupTimings{};
  Start(options);
  ASSERT_TRUE(Eventually([&] { return States() == std::vector<std::string>{"waiting"}; }));
  // Still waiting after a few of its looks.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(States(), std::vector<std::string>{"waiting"});

  ASSERT_TRUE(plugin_->Stop(internal::task::Context::Background()));
  EXPECT_EQ(States(), std::vector<std::string>{"exited"});
  EXPECT_TRUE(Logged("[origin:message-group:voq-1:1] - main function stopped, start shutdown process"));
  EXPECT_TRUE(Logged("[origin:message-group:voq-1:1] - stopped"));
  // This is the first of the five stop steps, as the next test lists them. Its absence shows that
  // a group which never got its connection goes from waiting to exited without them.
  EXPECT_FALSE(Logged("stop ipc connection"));
  EXPECT_FALSE(Logged("outputservice state: running"));
}

TEST_F(RuntimeTest, AStopRightAfterAStartWaitsForTheStartAndRunsTheStopSteps) {
  Write(File(), "[" + Group(1) + "]");
  PluginOptions options = Fast();
  // The longer settle time leaves room for the stop to arrive while the start is still under way.
  // The log line awaited below marks the moment to call Stop.
  options.group.timings.settle = 300ms;
  Start(options);
  Connect();
  ASSERT_TRUE(Eventually([&] { return Logged("outputservice state: running"); }));
  ASSERT_TRUE(plugin_->Stop(internal::task::Context::Background()));
  EXPECT_EQ(States(), std::vector<std::string>{"exited"});
  // The first two steps must succeed, and the other three report a skip for inputs this group did
  // not start. Only the presence of each line is checked, not their order.
  for (const char* step : {"tasks[1/5] name:stop ipc connection, result:success",
                           "tasks[2/5] name:stop output control service, result:success",
                           "tasks[3/5] name:stop tag service skip", "tasks[4/5] name:stop event service skip",
                           "tasks[5/5] name:stop remote monitor service skip", "outputservice state: stopped"}) {
    EXPECT_TRUE(Logged(step)) << step;
  }
}

TEST_F(RuntimeTest, TheSelectionChoosesTheInputs) {
  nlohmann::json dashboard = nlohmann::json::parse(Group(1));
  // An empty object is enough to select "remote-ctrl", and likewise "events" for the second group.
  // Each group thus asks for inputs that the other does not have.
  dashboard["tags"] = {{"system", {{"cpu", {"usage"}}}}, {"remote-ctrl", nlohmann::json::object()}};
  nlohmann::json events = nlohmann::json::parse(Group(2));
  events["tags"] = {{"events", nlohmann::json::object()}};
  Write(File(), "[" + dashboard.dump() + "," + events.dump() + "]");
  Start(Fast());
  Connect();
  // Both groups are awaited before the negative checks below. Checked earlier, a missing line
  // could just mean that a group had not come that far.
  ASSERT_TRUE(Eventually([&] { return Logged("[origin:message-group:voq-1:2] - events state: running"); }));
  ASSERT_TRUE(Eventually([&] { return Logged("[origin:message-group:voq-1:1] - remotectl state: running"); }));
  EXPECT_TRUE(Logged("[origin:message-group:voq-1:1] - tagservice state: running"));
  EXPECT_FALSE(Logged("[origin:message-group:voq-1:1] - events state: running"));
  EXPECT_FALSE(Logged("[origin:message-group:voq-1:2] - tagservice state: running"));
  EXPECT_FALSE(Logged("[origin:message-group:voq-1:2] - remotectl state: running"));
  // The system tags are switched on at the tag hub while the group runs, and off when it stops.
  ASSERT_TRUE(Eventually([&] { return !platform().tag_monitor().controls().empty(); }));
  ASSERT_TRUE(plugin_->Stop(internal::task::Context::Background()));
  EXPECT_EQ(platform().tag_monitor().controls().back().action, "disable");
  // The same step reads "skip" in the test before, where the group had no remote control input to
  // stop.
  EXPECT_TRUE(Logged("tasks[5/5] name:stop remote monitor service, result:success"));
}

// The group is built and initialised by hand, without plugin start or connection, so send is tried
// alone. A body of "{}" counts as empty and is logged instead of sent.
TEST_F(RuntimeTest, AnEmptyBodyIsNotSent) {
  GroupEntry group(ConfEntry{});
  GroupOptions options;
  options.new_log = [this] { return Log(); };
  group.init("voq-1", 1, *worker_, options);
  group.send("{}");
  EXPECT_TRUE(Logged("- [origin:message-group:voq-1:1] - data empty,{}"));
}

TEST_F(RuntimeTest, ConnectionsCountInTheirByteOrder) {
  Write(File("voq-b"), "[" + Group(1) + "," + Group(2, false) + "," + Group(3) + "]");
  Write(File("voq-a"), "[" + Group(5) + "]");
  Write(File("Voq-c"), "[" + Group(7) + "]");
  Start(Fast());
  std::vector<std::int64_t> ids;
  for (const auto& report : plugin_->GetMonitor()) ids.push_back(report.items(0).intdata());
  // An id here is the connection's place times 1000 plus the group's id. "Voq-c" comes first
  // because a capital V sorts before a small v in bytes, giving 1007; "voq-a" gives 2005 and
  // "voq-b" 3001 and 3003. The files are written in another order on purpose, and the disabled
  // group 2 leaves a gap without shifting group 3.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1007, 2005, 3001, 3003}));
}

// A stream buffer that the monitor tool writes in its thread while the test reads it. The base's
// xsputn calls overflow: the lock is taken twice on one thread.
class SharedText : public std::stringbuf {
 public:
  std::string Text() {
    std::lock_guard lock(mutex_);
    // str() returns a copy, so the caller can search it after the lock is released while the tool
    // goes on writing.
    return str();
  }

 protected:
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    std::lock_guard lock(mutex_);
    return std::stringbuf::xsputn(text, count);
  }
  int_type overflow(int_type c) override {
    std::lock_guard lock(mutex_);
    return std::stringbuf::overflow(c);
  }

 private:
  std::recursive_mutex mutex_;
};

TEST_F(RuntimeTest, TheMonitorReportsEnabledGroupsAndTheConsoleShowsThem) {
  nlohmann::json timed = nlohmann::json::parse(Group(1));
  // The two modes show up in different items: the 60 as the description of the last timer item,
  // the 500 as the description of the buffer size.
  timed["sendOutThreshold"] = {{"mode", "byTime"}, {"time", 60}};
  nlohmann::json sized = nlohmann::json::parse(Group(2));
  sized["sendOutThreshold"] = {{"mode", "bySize"}, {"size", 500}};
  Write(File(), "[" + timed.dump() + "," + sized.dump() + "," + Group(3, false) + "]");
  Start(Fast());

  const auto reports = plugin_->GetMonitor();
  // The third group is disabled and must not be counted. This is an ASSERT because the lines below
  // index into the reports.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].name(), "message uploader");
  EXPECT_EQ(reports[0].type(), "plugin");
  EXPECT_EQ(reports[0].items(0).intdata(), 1001);
  EXPECT_EQ(reports[1].items(0).intdata(), 1002);
  ASSERT_EQ(reports[0].items_size(), 8);
  struct Item {
    std::string name, type, description;
    std::int64_t number;
    std::string text;
  };
  // These are the values of a group that has sent nothing, since this test never calls Connect.
  // The id is 1 * 1000 + 1, and 262144 is the buffer size shown for a group without a size
  // threshold of its own.
  const std::vector<Item> expected = {
      {"group id", "integerValue", "", 1001, ""},
      {"connection id", "stringValue", "", 0, "voq-1"},
      {"connection state", "enumValue", "", 0, "waiting"},
      {"tags input queue", "integerValue", "1000", 0, ""},
      {"buffer tags count", "integerValue", "", 0, ""},
      {"buffer message size", "integerValue", "262144", 0, ""},
      {"last upload size", "integerValue", "Jan  1 00:00:00", 0, ""},
      {"last timer timeout time", "stringValue", "60", 0, "Jan  1 00:00:00"},
  };
  // A report taken right after the start may come before the waiting state, so the items are
  // compared on a fresh one.
  ASSERT_TRUE(Eventually([&] { return plugin_->GetMonitor()[0].items(2).stringdata() == "waiting"; }));
  const auto again = plugin_->GetMonitor();
  for (int i = 0; i < 8; ++i) {
    const auto& item = again[0].items(i);
    EXPECT_EQ(item.name(), expected[i].name);
    EXPECT_EQ(item.type(), expected[i].type) << item.name();
    EXPECT_EQ(item.description(), expected[i].description) << item.name();
    EXPECT_EQ(item.intdata(), expected[i].number) << item.name();
    EXPECT_EQ(item.stringdata(), expected[i].text) << item.name();
  }
  EXPECT_EQ(again[1].items(5).description(), "500") << "the size of a bySize group";

  // `remoted monitor` over the worker's socket.
  SharedText text;
  std::ostream out(&text);
  const auto& setting = internal::util::GetCloudSetting();
  std::jthread tool([&] {
    (void)pkg::remote::RunTableMonitor({setting.UnixSock, setting.RemoteAPIPrefix, nullptr}, Log(), out);
  });
  // The tool ends with the worker's stream, also when a check below gives up.
  struct StopWorker {
    pkg::remote::Worker& worker;
    std::jthread& tool;
    ~StopWorker() {
      worker.Stop();
      tool.join();
    }
  } stop_worker{*worker_, tool};
  ASSERT_TRUE(Eventually([&] {
    // One copy serves both searches, so the two ids are looked for in the same state of the
    // output.
    const std::string shown = text.Text();
    // Each cell is bold in its colour.
    return shown.find("\x1b[1;37m1001\x1b[0m") != std::string::npos &&
           shown.find("\x1b[1;37m1002\x1b[0m") != std::string::npos;
  })) << text.Text();
  EXPECT_NE(text.Text().find("MESSAGE GROUP"), std::string::npos);
}

}  // namespace
}  // namespace voq::plugin::message
