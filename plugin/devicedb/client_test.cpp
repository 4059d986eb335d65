/*
 * Runs the twin client against a fake platform and a worker that records reports. Most tests start
 * the client, wait for its event stream, push lines and compare the reports, the source reads and
 * the log; others call the handlers directly on an idle client, which needs no thread. Because the
 * event task works in the background, a test must wait for a report or a log line before it counts
 * anything.
 */
#include "plugin/devicedb/client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <stdexcept>

#include "corvane/pkg/share/utils/json.h"
#include "corvane/pkg/share/utils/utils.h"
#include "plugin/devicedb/test_platform.h"

namespace voq::plugin::devicedb {
namespace {

using namespace std::chrono_literals;
using internal::task::Context;
using testing::fakeplatform::Answer;
using testing::support::Eventually;

// The method is always filled in, since a property with an empty one counts as having no source
// and would report nothing.
Property Prop(std::string name, std::string event_key, std::string source_path) {
  return Property{.Name = std::move(name),
                  .EventKey = std::move(event_key),
                  .Source = {.Path = std::move(source_path), .Method = "GET"}};
}

PathList Paths(std::vector<RelativePath> paths) {
  return PathList(std::move(paths));
}

// Adds a recording worker to the platform fixture. The client keeps a reference to that worker, so
// each test holds its client in a local variable, which is gone before the fixture's members are.
class ClientTest : public PlatformTest {
 protected:
  void SetUp() override {
    // Comes first, as the next line already needs the platform.
    PlatformTest::SetUp();
    platform().properties().set("device/ethernets", R"({"eth0":{"ip":"10.0.0.1"}})");
  }

  // One table "device" with the selected property "ethernets" mapped whole under "ethernets".
  static Setting Ethernets(bool skip_first_complete) {
    Setting setting;
    setting.ConnectionID = "voq-1";
    setting.Enable = true;
    // True opens the gate for change reports from the start; false keeps it closed until
    // openCompleteDesired.
    setting.SkipFirstComplete = skip_first_complete;
    setting.Properties = std::vector<PropertyTable>{
        {.Name = "device",
         .Properties = std::vector<Property>{Prop("ethernets", "device/ethernets", "device/ethernets")}}};
    setting.Selections =
        Selection{{"device", std::map<std::string, PathList>{{"ethernets", Paths({{.ReportedPath = "ethernets"}})}}}};
    return setting;
  }

  std::unique_ptr<dbClient> Client(Setting setting) {
    // The pause is cut from five seconds to 100 ms, which the reconnect test below counts on. No
    // owner is given, so an idle client falls back to the background context.
    return dbNew(worker_, std::move(setting), {.pluginLog = log_, .eventRetry = 100ms});
  }

  std::size_t StreamRequests() { return platform().core().routes().requests("GET", "/api/v1/core-db").size(); }
  std::size_t Reads(const std::string& path) { return platform().properties().reads(path); }

  RecordingWorker worker_;
};

TEST_F(ClientTest, DataLineGivesOneReadAndOneReportAndTheSameLineIsSkipped) {
  auto client = Client(Ethernets(true));
  client->run(Context::Background());
  // A line pushed before the stream is open would have no receiver, so each streaming test waits
  // here first. The 20 s is only an upper limit.
  ASSERT_TRUE(platform().core_db().wait_open(1, 20s));
  const auto requests = platform().core().routes().requests("GET", "/api/v1/core-db");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/core-db?event=true");
  EXPECT_EQ(requests[0].header("Authorization"), "");

  platform().core_db().push_line(R"(data:{"device/ethernets":{}})");
  ASSERT_TRUE(worker_.WaitReports(1));
  EXPECT_EQ(worker_.Reports()[0].first, "voq-1");
  EXPECT_EQ(Decode(worker_.Reports()[0].second), Decode(R"({"ethernets":{"eth0":{"ip":"10.0.0.1"}}})"));
  EXPECT_EQ(Reads("device/ethernets"), 1u);

  platform().core_db().push_line(R"(data:{"device/ethernets":{}})");
  // A skipped report leaves nothing to wait for at the worker, so the log line is the signal. The
  // source has been read twice by then: the comparison is made on the finished payload, not on the
  // event.
  ASSERT_TRUE(Eventually([&] { return Logged("skip reported because payload same as last time"); }));
  EXPECT_EQ(Reads("device/ethernets"), 2u);
  EXPECT_EQ(worker_.Reports().size(), 1u);

  // A changed value goes out again.
  platform().properties().set("device/ethernets", R"({"eth0":{"ip":"10.0.0.2"}})");
  platform().core_db().push_line(R"(data:{"device/ethernets":{}})");
  ASSERT_TRUE(worker_.WaitReports(2));
  client->close();
  EXPECT_TRUE(Logged("database subscriber exit"));
  EXPECT_TRUE(Logged("[origin:devicedb:voq-1] - stopped"));
  // A stopped client still reads its sources (the plugin's test route uses idle clients).
  auto after = client->getAllPropertyReported(true);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, Decode(R"({"ethernets":{"eth0":{"ip":"10.0.0.2"}}})"));
}

TEST_F(ClientTest, OnlyDataLinesCarryEvents) {
  auto client = Client(Ethernets(true));
  client->run(Context::Background());
  ASSERT_TRUE(platform().core_db().wait_open(1, 20s));
  // Six lines in one chunk, none of which may cause a read: other fields, a blank line, an empty
  // data line and one that is not JSON. The single read counted below proves it.
  platform().core_db().push("event: change\nid: 7\n\ndata:\ndata:not json\nretry: 1\n");
  // The space after the colon is allowed, and one event may hold several keys. The unknown key is
  // logged and passed over, and the second still gives a report.
  platform().core_db().push(R"(data: {"other/key":1,"device/ethernets":{"x":1}})"
                            "\n");
  ASSERT_TRUE(worker_.WaitReports(1));
  EXPECT_EQ(Reads("device/ethernets"), 1u);
  EXPECT_TRUE(Logged("[on change] key:other/key, data:1"));
  EXPECT_TRUE(Logged("[devicedb onchange], device, device/ethernets"));
}

TEST_F(ClientTest, ChangesWaitForTheFirstCompleteDesiredUnlessSkipped) {
  auto client = Client(Ethernets(false));
  EXPECT_FALSE(client->completeDesiredOpen());
  client->run(Context::Background());
  ASSERT_TRUE(platform().core_db().wait_open(1, 20s));
  platform().core_db().push_line(R"(data:{"device/ethernets":{}})");
  // The dropped change is not kept for later: opening the gate sends nothing by itself, and a
  // second event is needed. It goes out although the content is the same, since the first never
  // reached the buffer's comparison.
  ASSERT_TRUE(Eventually([&] { return Logged("skip reported, because need waiting complete desired"); }));
  EXPECT_TRUE(worker_.Reports().empty());

  client->openCompleteDesired();
  platform().core_db().push_line(R"(data:{"device/ethernets":{}})");
  ASSERT_TRUE(worker_.WaitReports(1));
}

TEST_F(ClientTest, ChangesWhileGatheringGoOutInsideTheGatheredDocument) {
  auto client = Client(Ethernets(true));
  const auto& table = (*client->conf.Properties)[0];
  // From here until sendThenExitDesired, offers are gathered instead of sent, so the handler's
  // document and the merged "foo" leave as one report.
  client->reportedBuf.setInDesired(true);
  EXPECT_TRUE(client->reportedBuf.desiredProcessing());
  client->reportedHandler(table.Name, *table.Properties, "device/ethernets");
  EXPECT_TRUE(worker_.Reports().empty());
  client->reportedBuf.merge(Decode(R"({"foo":"Not Support"})"));
  client->reportedBuf.sendThenExitDesired(worker_, "voq-1", false);
  ASSERT_EQ(worker_.Reports().size(), 1u);
  EXPECT_EQ(Decode(worker_.Reports()[0].second),
            Decode(R"({"ethernets":{"eth0":{"ip":"10.0.0.1"}},"foo":"Not Support"})"));
  EXPECT_FALSE(client->reportedBuf.desiredProcessing());

  // The same gathered document again is skipped, unless forced.
  client->reportedBuf.setInDesired(true);
  client->reportedBuf.merge(Decode(R"({"ethernets":{"eth0":{"ip":"10.0.0.1"}},"foo":"Not Support"})"));
  client->reportedBuf.sendThenExitDesired(worker_, "voq-1", false);
  EXPECT_EQ(worker_.Reports().size(), 1u);
  // Only the last argument differs from the round before: false left the count at 1, true raises
  // it to 2 with the same document.
  client->reportedBuf.setInDesired(true);
  client->reportedBuf.merge(Decode(R"({"ethernets":{"eth0":{"ip":"10.0.0.1"}},"foo":"Not Support"})"));
  client->reportedBuf.sendThenExitDesired(worker_, "voq-1", true);
  EXPECT_EQ(worker_.Reports().size(), 2u);
}

TEST_F(ClientTest, AFailedReportIsSentAgain) {
  auto client = Client(Ethernets(true));
  const auto& table = (*client->conf.Properties)[0];
  worker_.FailNext();
  client->reportedHandler(table.Name, *table.Properties, "device/ethernets");
  EXPECT_TRUE(worker_.Reports().empty());
  EXPECT_TRUE(Logged("reported failed, error:reported queue closed"));
  // The payload is the same as the failed one. It goes out only because a failed report is not
  // remembered as the last one sent; otherwise this call would be skipped as a duplicate.
  client->reportedHandler(table.Name, *table.Properties, "device/ethernets");
  EXPECT_EQ(worker_.Reports().size(), 1u);
}

TEST_F(ClientTest, WhichPropertyAnEventKeyReports) {
  platform().properties().set("first", R"({"v":1})");
  platform().properties().set("second", R"({"v":2})");
  platform().properties().set("third", R"({"v":3})");
  Setting setting = Ethernets(true);
  // Two tables hold key k: the later table wins. In it, "unselected" is passed over and of the two
  // selected properties with k only the first is reported.
  setting.Properties = std::vector<PropertyTable>{
      {.Name = "early", .Properties = std::vector<Property>{Prop("p", "k", "first")}},
      {.Name = "late",
       .Properties =
           std::vector<Property>{Prop("unselected", "k", "first"), Prop("q", "k", "second"), Prop("r", "k", "third")}},
  };
  setting.Selections = Selection{
      {"early", std::map<std::string, PathList>{{"p", Paths({{.ReportedPath = "early"}})}}},
      {"late",
       std::map<std::string, PathList>{
           {"unselected", Paths({})}, {"q", Paths({{.ReportedPath = "q"}})}, {"r", Paths({{.ReportedPath = "r"}})}}},
  };
  auto client = Client(setting);
  client->run(Context::Background());
  ASSERT_TRUE(platform().core_db().wait_open(1, 20s));
  platform().core_db().push_line(R"(data:{"k":true})");
  ASSERT_TRUE(worker_.WaitReports(1));
  EXPECT_EQ(Decode(worker_.Reports()[0].second), Decode(R"({"q":{"v":2}})"));
  // The choice is made before any source is read, so the losing properties cost no request.
  EXPECT_EQ(Reads("first"), 0u);
  EXPECT_EQ(Reads("third"), 0u);
}

TEST_F(ClientTest, ASourceThatCannotBeReadReportsNothing) {
  // The answer's body, "down", becomes the error text. The handler logs it and returns, so the
  // cloud does not receive an empty document in place of the value.
  platform().app().script("GET", "/api/v1/device/ethernets", Answer::Text(500, "down"));
  auto client = Client(Ethernets(true));
  const auto& table = (*client->conf.Properties)[0];
  client->reportedHandler(table.Name, *table.Properties, "device/ethernets");
  EXPECT_TRUE(worker_.Reports().empty());
  EXPECT_TRUE(Logged(
      R"(get reported property error: api:devicedb.API{Path:"device/ethernets", Method:"GET"} request failed, error:down)"));
}

TEST_F(ClientTest, URLModeStatesAndPlainValues) {
  platform().properties().set("apps", R"({"list":[1,2]})");
  Setting setting = Ethernets(true);
  setting.Properties = std::vector<PropertyTable>{
      {.Name = "t", .Properties = std::vector<Property>{Prop("apps", "apps/changed", "apps")}}};
  setting.Selections = Selection{
      {"t", std::map<std::string, PathList>{{"apps", Paths({{.URLModePath = "files.apps", .ReportedPath = "apps"}})}}}};
  auto client = Client(setting);
  const auto& property = (*client->conf.Properties)[0].Properties->at(0);
  const auto& paths = *SelectedPaths(client->conf.Selections, "t", "apps");

  // Test mode gives the content at the reported path and never touches the URL states, so the map
  // must still be empty afterwards.
  auto test_mode = client->getPropertyReported(true, false, false, paths, property);
  ASSERT_TRUE(test_mode && *test_mode);
  EXPECT_EQ(**test_mode, Decode(R"({"apps":{"list":[1,2]}})"));
  EXPECT_TRUE(client->urlDesireds.empty());

  // Outside test mode the same path gives only its state object. As none exists yet, one with
  // empty fields is created, stored and reported.
  auto all = client->getAllPropertyReported(false);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, Decode(R"({"files":{"apps":{"status":"","version":"","desiredURL":"","reportedURL":""}}})"));
  ASSERT_EQ(client->urlDesireds.count("files.apps"), 1u);

  client->urlDesireds["files.apps"] =
      URLProperity{.Status = "success", .Version = "3", .DesiredURL = "https://d", .ReportedURL = "https://r"};
  // A change alters the status alone, from "success" to "outOfSync"; the version and both URLs are
  // kept.
  client->reportedHandler("t", *(*client->conf.Properties)[0].Properties, "apps/changed");
  ASSERT_EQ(worker_.Reports().size(), 1u);
  EXPECT_EQ(Decode(worker_.Reports()[0].second),
            Decode(R"({"files":{"apps":{"status":"outOfSync","version":"3","desiredURL":"https://d",)"
                   R"("reportedURL":"https://r"}}})"));

  // An item whose desired document is being applied is left alone by changes.
  client->urlDesireds["files.apps"].Status = "created";
  client->reportedHandler("t", *(*client->conf.Properties)[0].Properties, "apps/changed");
  EXPECT_EQ(client->urlDesireds["files.apps"].Status, "created");
  EXPECT_TRUE(Logged("url desired is working, skip db change, key: files.apps"));
  // The skipped item leaves an empty object, not an absent one, so a report still goes out. It
  // differs from the last payload and is therefore no duplicate.
  EXPECT_EQ(worker_.Reports().size(), 2u);
  EXPECT_EQ(Decode(worker_.Reports()[1].second), nlohmann::json::object());

  // Asks for the content itself: the status "created" plays no part here, and the value comes
  // under the reported path.
  auto content = client->getPropertyReported(false, true, false, paths, property);
  ASSERT_TRUE(content && *content);
  EXPECT_EQ(**content, Decode(R"({"apps":{"list":[1,2]}})"));
}

TEST_F(ClientTest, NoEventKeysRunNoStream) {
  Setting setting = Ethernets(true);
  (*setting.Properties)[0].Properties->at(0).EventKey.clear();
  auto client = Client(setting);
  client->run(Context::Background());
  // With no key to follow, the task ends by itself before its first request; close then only joins
  // the finished thread.
  ASSERT_TRUE(Eventually([&] { return Logged("database subscriber exit, channel empty"); }));
  client->close();
  EXPECT_EQ(StreamRequests(), 0u);
}

TEST_F(ClientTest, CutAndRefusedStreamsReconnectAfterThePauseWithoutPilingUp) {
  auto client = Client(Ethernets(true));
  client->run(Context::Background());
  ASSERT_TRUE(platform().core_db().wait_open(1, 20s));
  // Set before the cut, so that no reconnect can slip in and be accepted. The awaited 4 requests
  // are the first stream plus 3 refused ones, each after a 100 ms pause, which gives the 300 ms
  // below.
  platform().core_db().refuse(503);
  platform().core_db().cut();
  const auto cut_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return StreamRequests() >= 4; }));
  // Three refused attempts after the cut, each after a full pause.
  EXPECT_GE(std::chrono::steady_clock::now() - cut_at, 300ms);
  EXPECT_EQ(platform().core_db().open_streams(), 0u);
  EXPECT_TRUE(Logged("reader read bytes failed, error:EOF"));
  EXPECT_TRUE(Logged("[origin:devicedb] - get code-db event api failed response.(status code: 503)"));
  EXPECT_TRUE(Logged("[origin:devicedb] - reconnect after 5 sec..."));

  platform().core_db().refuse(0);
  ASSERT_TRUE(platform().core_db().wait_open(1, 20s));
  // Two streams opened over the whole test: refused attempts are requests but do not count as open
  // streams.
  EXPECT_EQ(platform().core_db().opened_streams(), 2u);
  platform().core_db().push_line(R"(data:{"device/ethernets":{}})");
  ASSERT_TRUE(worker_.WaitReports(1));
  EXPECT_EQ(platform().core_db().open_streams(), 1u);
}

TEST_F(ClientTest, CloseReturnsWhileASourceReadHangs) {
  platform().app().script("GET", "/api/v1/device/ethernets", Answer{.hang = true});
  auto client = Client(Ethernets(true));
  client->run(Context::Background());
  ASSERT_TRUE(platform().core_db().wait_open(1, 20s));
  platform().core_db().push_line(R"(data:{"device/ethernets":{}})");
  // Makes sure the read is in flight, so that close is tested against a hanging request and not an
  // idle stream.
  ASSERT_TRUE(
      Eventually([&] { return !platform().app().routes().requests("GET", "/api/v1/device/ethernets").empty(); }));
  // close waits for the event task, which is stuck in the source read. It can return only because
  // that read is bound to the run's context, which close cancels before joining.
  client->close();
  EXPECT_TRUE(worker_.Reports().empty());
  EXPECT_TRUE(Logged("context canceled"));
  platform().release_all();
}

}  // namespace
}  // namespace voq::plugin::devicedb
