// Desired documents, report-all and twin-clear against the fake platform.
#include <gtest/gtest.h>

#include <thread>

#include "plugin/devicedb/test_plugin.h"

namespace voq::plugin::devicedb {
namespace {

using namespace std::chrono_literals;
using internal::task::Context;
using testing::fakeplatform::PropertyWrite;
using testing::support::Eventually;

// The fixture's properties: "wan" (an object written by merge), "dns" (an array, two paths) and
// "ro" (read-only: no desired method).
Setting Network(bool skip_first_complete = true) {
  // Source and desired share one path, so what a test sets on the platform is both the value read
  // and the value a write is compared with.
  auto property = [](std::string name, std::string desired_method) {
    return Property{.Name = name,
                    .Desired = {.Path = "net/" + name, .Method = std::move(desired_method)},
                    .Source = {.Path = "net/" + name, .Method = "GET"}};
  };
  Setting setting;
  setting.ConnectionID = "voq-1";
  setting.SkipFirstComplete = skip_first_complete;
  setting.Properties = std::vector<PropertyTable>{
      {.Name = "net",
       .Properties = std::vector<Property>{property("wan", "PUT"), property("dns", "PATCH"), property("ro", "")}}};
  // No path has a Source, so each reports the property's whole value. That is why dns and dns2
  // carry the same array in the expected reports.
  setting.Selections =
      Selection{{"net", std::map<std::string, PathList>{
                            {"wan", std::vector<RelativePath>{{.ReportedPath = "wan", .DesiredPath = "wan"}}},
                            {"dns", std::vector<RelativePath>{{.ReportedPath = "dns", .DesiredPath = "dns"},
                                                              {.ReportedPath = "dns2", .DesiredPath = "dns2"}}},
                            {"ro", std::vector<RelativePath>{{.ReportedPath = "ro", .DesiredPath = "ro"}}}}}};
  return setting;
}

// Puts the same three values on the platform before each test. Installing is left to the tests,
// since they need different settings and clear delays.
class DesiredTest : public StartedPluginTest {
 protected:
  void SetUp() override {
    StartedPluginTest::SetUp();
    platform().properties().set("net/wan", R"({"name":"y","mtu":1500})");
    platform().properties().set("net/dns", R"(["1.1.1.1"])");
    platform().properties().set("net/ro", R"({"a":1})");
  }
};

// Each case sends one document and checks three results: the writes that reached the platform, the
// single report, and a log line.
TEST_F(DesiredTest, OneDocumentWritesWhatChangedAndReportsOnce) {
  // An empty key marks a partial document, and an empty logged means that no log line is checked.
  struct Case {
    std::string name, key, document;
    std::vector<PropertyWrite> writes;
    std::string reported;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"a key no path covers", "", R"({"foo":1})", {}, R"({"foo":"Not Support"})", ""},
      {"an unchanged value is not written",
       "",
       R"({"wan":{"name":"y"}})",
       {},
       "{}",
       "skip set unchange desired property:wan"},
      {"a member laid over the current object",
       "",
       R"({"wan":{"name":"x"}})",
       {{"PUT", "net/wan", R"({"mtu":1500,"name":"x"})"}},
       "{}",
       "set desired property:wan, success"},
      {"an array stands alone",
       "",
       R"({"dns":["8.8.8.8"],"dns2":["9.9.9.9"]})",
       {{"PATCH", "net/dns", R"(["8.8.8.8"])"}},
       "{}",
       ""},
      {"no desired method, no write", "", R"({"ro":{"a":2}})", {}, "{}", ""},
      {"an empty complete document reports every property",
       "$completeDesired",
       "",
       {},
       R"({"wan":{"name":"y","mtu":1500},"dns":["1.1.1.1"],"dns2":["1.1.1.1"],"ro":{"a":1}})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    worker_.Clear();
    // The platform's list of writes grows across the cases, so only the entries past this mark
    // belong to the current one.
    const auto writes_before = platform().properties().writes().size();
    // Installed afresh for each case. Four cases in a row report "{}", and a buffer kept between
    // them could hold back the later ones as equal.
    Install({Network()});
    ASSERT_TRUE(plugin_->ApplyDesired("voq-1", c.key, c.document));
    const auto writes = platform().properties().writes();
    // Must stop the test on a mismatch, because the loop below indexes writes by the expected
    // count.
    ASSERT_EQ(writes.size() - writes_before, c.writes.size());
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      const auto& write = writes[writes_before + i];
      EXPECT_EQ(write.method, c.writes[i].method);
      EXPECT_EQ(write.path, c.writes[i].path);
      // Compared decoded, so the order of members does not matter. For wan the expected body keeps
      // mtu 1500 from the platform and takes name x from the document.
      EXPECT_EQ(Decode(write.body), Decode(c.writes[i].body));
    }
    // Exactly one report per document, even when it is just "{}".
    ASSERT_EQ(Reported().size(), 1u);
    EXPECT_EQ(Decode(Reported()[0]), Decode(c.reported));
    if (!c.logged.empty()) {
      EXPECT_TRUE(Logged(c.logged));
    }
    // The property keeps its value for the next case.
    for (const auto& write : c.writes) {
      platform().properties().set(write.path,
                                  write.path == "net/wan" ? R"({"name":"y","mtu":1500})" : R"(["1.1.1.1"])");
    }
    (void)plugin_->Stop(Context::Background());
  }
  // The ro case asked for {"a":2} while the platform held {"a":1}, so it was the empty method that
  // prevented the write, not equality.
  EXPECT_FALSE(Logged("set desired property:ro"));
}

// Follows one client through its life; the report count goes 0, 1, 2, 3, 5. The steps build on
// each other, so their order matters.
TEST_F(DesiredTest, CompleteDocumentsOpenTheGateAndAreForced) {
  // With false the client waits for a first complete document before it reports changes.
  Setting setting = Network(false);
  setting.Enable = true;
  (*setting.Properties)[0].Properties->at(0).EventKey = "net/wan";
  Install({setting});
  // The event stream must be open before a line is pushed, or the client might not receive it.
  ASSERT_TRUE(platform().core_db().wait_open(1, 20s));

  // Before the first complete document changes are dropped.
  platform().core_db().push_line(R"(data:{"net/wan":{}})");
  // A dropped change leaves no report to wait for, so the log line shows that the event was
  // handled before the count is checked.
  ASSERT_TRUE(Eventually([&] { return Logged("skip reported, because need waiting complete desired"); }));
  EXPECT_TRUE(worker_.Reports().empty());

  // Two equal partial documents: the second is skipped.
  ASSERT_TRUE(plugin_->ApplyDesired("voq-1", "", R"({"ro":{"a":1}})"));
  ASSERT_TRUE(plugin_->ApplyDesired("voq-1", "", R"({"ro":{"a":1}})"));
  EXPECT_EQ(worker_.Reports().size(), 1u);

  // An empty complete document, as the cloud connection sends an empty desired state, reports
  // every property and opens the gate: a change reports from now on.
  const std::string all = R"({"wan":{"name":"y","mtu":1500},"dns":["1.1.1.1"],"dns2":["1.1.1.1"],"ro":{"a":1}})";
  ASSERT_TRUE(plugin_->ApplyDesired("voq-1", "$completeDesired", ""));
  ASSERT_EQ(worker_.Reports().size(), 2u);
  EXPECT_EQ(Decode(Reported()[1]), Decode(all));
  // The event carries an empty object, so the name z in the third report can only come from
  // reading the platform again.
  platform().properties().set("net/wan", R"({"name":"z","mtu":1500})");
  platform().core_db().push_line(R"(data:{"net/wan":{}})");
  ASSERT_TRUE(worker_.WaitReports(3));
  EXPECT_EQ(Decode(Reported()[2]), Decode(R"({"wan":{"name":"z","mtu":1500}})"));

  // Complete documents go out every time, the second equal one too.
  const std::string complete = R"({"wan":{"name":"z"},"foo":true})";
  // The name z matches the value set above, so neither document causes a write, as the last check
  // confirms.
  ASSERT_TRUE(plugin_->ApplyDesired("voq-1", "$completeDesired", complete));
  ASSERT_TRUE(plugin_->ApplyDesired("voq-1", "$completeDesired", complete));
  ASSERT_EQ(worker_.Reports().size(), 5u);
  // A complete report holds every property as the platform has it, plus the key that no path
  // covers.
  auto expected = Decode(all);
  expected["wan"]["name"] = "z";
  expected["foo"] = "Not Support";
  EXPECT_EQ(Decode(Reported()[3]), expected);
  EXPECT_EQ(Reported()[4], Reported()[3]);
  EXPECT_TRUE(platform().properties().writes().empty());
}

// The write is left without an answer, so ApplyDesired can return only once its context is
// canceled.
TEST_F(DesiredTest, AStopEndsAWriteThatHangs) {
  platform().app().script("PUT", "/api/v1/net/wan", testing::fakeplatform::Answer{.hang = true});
  Install({Network()});
  std::thread desired([&] { (void)plugin_->ApplyDesired("voq-1", "", R"({"wan":{"name":"x"}})"); });
  // Waits until the request has arrived; canceling sooner could end the call before the write
  // began and test something else.
  ASSERT_TRUE(Eventually([&] { return !platform().app().routes().requests("PUT", "/api/v1/net/wan").empty(); }));
  // The worker stops its plugins and cancels its context at once.
  std::thread stop([&] { (void)plugin_->Stop(Context::Background()); });
  external_->cancel();
  // If cancellation did not reach the write, this join would block.
  desired.join();
  stop.join();
  EXPECT_TRUE(Logged("set desired property:wan, data:{\"mtu\":1500,\"name\":\"x\"}, error: "));
  EXPECT_TRUE(Logged("context canceled"));
  // The failed write does not suppress the report: the gathered buffer is still sent on the way
  // out.
  ASSERT_EQ(worker_.Reports().size(), 1u);
  platform().release_all();
}

TEST_F(DesiredTest, UnknownConnectionsAndReportAll) {
  Install({Network()});
  // Refused before any buffer is touched, hence no report, even for a complete document.
  auto refused = plugin_->ApplyDesired("voq-9", "$completeDesired", "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "connectionID is not exist");
  EXPECT_TRUE(worker_.Reports().empty());

  // ReportAll is past the buffer: an equal document goes out again.
  ASSERT_TRUE(plugin_->ReportAll("voq-1"));
  ASSERT_TRUE(plugin_->ReportAll("voq-1"));
  ASSERT_EQ(worker_.Reports().size(), 2u);
  EXPECT_EQ(Reported()[0], Reported()[1]);
  EXPECT_EQ(Decode(Reported()[0]),
            Decode(R"({"wan":{"name":"y","mtu":1500},"dns":["1.1.1.1"],"dns2":["1.1.1.1"],"ro":{"a":1}})"));
}

// The delay is short here so that the reports arrive quickly; each payload shape gives its own
// list of names.
TEST_F(DesiredTest, TwinClearReportsEachNamedMemberAsNull) {
  Install({}, 50ms);
  struct Case {
    std::string payload;
    std::vector<std::string> reported;
  };
  const std::vector<Case> cases = {
      {R"(["a","",1])", {R"({"a":null})", R"({"1":null})"}},
      {R"({"k":"b"})", {R"({"b":null})"}},
      {R"("q\"x<")", {R"({"q\"x\u003c":null})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    worker_.Clear();
    // The null context is fine because the command does not use that argument.
    const auto answer = plugin_->DoTwinClearCommand(nullptr, "voq-5", "twin-clear", c.payload);
    EXPECT_EQ(answer.code, 202);
    EXPECT_EQ(answer.reply, c.payload);
    EXPECT_FALSE(answer.error);
    // The 202 comes back at once and the reports follow after the delay, so they have to be waited
    // for.
    ASSERT_TRUE(worker_.WaitReports(c.reported.size()));
    EXPECT_EQ(Reported(), c.reported);
    for (const auto& [id, data] : worker_.Reports()) EXPECT_EQ(id, "voq-5");
  }
}

// With a delay of an hour, a Stop that waited for the task to run its course would not return in
// time.
TEST_F(DesiredTest, StopEndsAPendingTwinClearWithoutReporting) {
  Install({}, 1h);
  (void)plugin_->DoTwinClearCommand(nullptr, "voq-5", "", R"(["a"])");
  ASSERT_TRUE(plugin_->Stop(Context::Background()));
  EXPECT_TRUE(worker_.Reports().empty());
}

}  // namespace
}  // namespace voq::plugin::devicedb
