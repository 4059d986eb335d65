// The first-connect provisioning of the real twin, uploader and store plugins, hosted in the real
// worker, and the software-update report, through the worker's own HTTP API.
#include <gtest/gtest.h>

#include "pkg/voq/builtin.h"
#include "pkg/voq/service_test_fixture.h"
#include "plugin/devicedb/setting.h"

namespace voq::pkg::voq::testing_service {
namespace {

using nlohmann::json;
using testing::fakeplatform::Answer;

// A JSON fixture of the built-in settings.
json Fixture(const std::string& name) {
  // value() throws when the fixture cannot be read, so a missing file fails the test instead of
  // comparing against empty JSON.
  return json::parse(conf::ReadFile(std::string(VOQ_TESTDATA) + "/" + name).value());
}

// Starts each test with one software-update event scripted, id 42 and message "done", so a run
// reports it unless the test scripts other events or records "42,done" beforehand.
class ProvisionTest : public VoqServiceTest {
 protected:
  void SetUp() override {
    VoqServiceTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the scripting would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    // The time carries a fraction and an offset, and the detail is an object rather than a string,
    // so the report has to convert both.
    ScriptLastUpdate(R"([{"id":42,"message":"done","createdAt":"2025-03-05T21:01:57.123+08:00","source":"admin",)"
                     R"("severity":"info","category":"Maintenance","detail":{"packages":["a"]}}])");
  }
  // The text is spliced in unquoted as the value of "data", so it must be a complete JSON array.
  // The query has to match the one otaStateUpdate asks for.
  void ScriptLastUpdate(const std::string& events) {
    platform_->app().script("GET", "/api/v1/audits?names=softwarePackageUpdate&limit=1",
                            Answer::Json(200, R"({"data":)" + events + "}"));
  }
  std::string StateFile() const { return CurrentServiceDefaults()->UpdateStateFile; }
  // The run's first "connected" and the work that came before it.
  void Connected() { ASSERT_TRUE(WaitStatus(kStatusConnected)) << LogText(); }
  // Ends the run and begins another, which provisions again on its first "connected".
  void NextRun() {
    // The order matters: the old run is stopped first, then its records and queued messages are
    // dropped, so that its "connected" cannot be taken for the new run's.
    ASSERT_TRUE(voq_->StopVOQ(nullptr));
    records_.clear();
    (void)channel_->TryPop();
    while (channel_->TryPop()) {
    }
    ASSERT_TRUE(voq_->StartVOQ());
    Connected();
  }
};

TEST_F(ProvisionTest, TheFirstConnectionSetsUpTheGroupsTheStoreAndTheTwin) {
  WriteEnabledRecord();
  StartWorker();
  Connected();

  // The twin had no setting for the connection: the built-in one, enabled, before the connection.
  const auto twin_puts = plugins_.received("devicedb", "PUT", "");
  // The failed read leaves the setting's switch at false. The service's is true, so
  // refreshTwinSetting sees a difference and writes the built-in setting once.
  ASSERT_EQ(twin_puts.size(), 1u);
  EXPECT_EQ(twin_puts[0].connectionID, "voq-1");
  EXPECT_EQ(json::parse(twin_puts[0].body), Fixture("builtin_twin_setting.json"));
  EXPECT_TRUE(Logged("get twin setting failed, error:code:400"));
  // The twin keeps it as it came.
  EXPECT_EQ(PluginData("/devicedb"), Fixture("builtin_twin_setting.json"));
  EXPECT_EQ(json::parse(conf::ReadFile(TwinFile()).value()), Fixture("builtin_twin_setting.json"));

  // The uploader had no groups: the three built-in ones, in one request, numbered by the uploader.
  const auto group_puts = plugins_.received("messages", "PUT", "");
  // The empty path picks out requests that replace the whole list; updates of a single group have
  // a path such as "/1".
  ASSERT_EQ(group_puts.size(), 1u);
  EXPECT_EQ(group_puts[0].connectionID, "voq-1");
  EXPECT_EQ(json::parse(group_puts[0].body), Fixture("builtin_groups.json"));
  const json stored = PluginData("/messages");
  ASSERT_EQ(stored.size(), 3u) << stored;
  const json expected = Fixture("builtin_groups.json");
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(stored[i]["id"], i + 1);
    EXPECT_EQ(stored[i]["outputTopic"], expected[i]["outputTopic"]);
    // A built-in group may leave out "format", which the uploader then gives back as an empty
    // string.
    EXPECT_EQ(stored[i]["format"], expected[i].value("format", "")) << i;
    EXPECT_EQ(stored[i]["enable"], expected[i]["enable"]);
  }
  EXPECT_EQ(json::parse(conf::ReadFile(GroupFile()).value()).size(), 3u);

  // The store keeps the built-in setting.
  const auto store_puts = plugins_.received("stores", "PUT", "");
  ASSERT_EQ(store_puts.size(), 1u);
  EXPECT_EQ(store_puts[0].connectionID, "voq-1");
  EXPECT_EQ(json::parse(store_puts[0].body), Fixture("builtin_store_setting.json"));
  // A received request does not yet mean that the file is on disk, so its appearance is awaited
  // before it is read.
  ASSERT_TRUE(Eventually([&] { return fs::exists(StoreFile()); }));
  EXPECT_EQ(json::parse(conf::ReadFile(StoreFile()).value()), Fixture("builtin_store_setting.json"));

  // The last software-update event went straight through the connection.
  auto connection = Made().at(0);
  // There was no state file, so the last state was empty and differed from "42,done": the event
  // counts as new.
  ASSERT_EQ(connection->sent().size(), 1u);
  const auto message = connection->sent().at(0);
  EXPECT_EQ(message.topic(), "voq/SN0000000042/sysmsg");
  // The id is drawn at random from 0 to 999, so its range is all that can be checked.
  EXPECT_GE(message.messageid(), 0);
  EXPECT_LT(message.messageid(), 1000);
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::abs(now - message.created()), 60) << "seconds, not milliseconds";
  EXPECT_EQ(message.properties_size(), 0);
  // The ordered type keeps the keys as they were sent, so the text comparison below also checks
  // their order; plain json would sort them.
  const auto data = nlohmann::ordered_json::parse(message.data());
  EXPECT_TRUE(
      std::regex_match(data["messageTimeStamp"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << data.dump();
  // 21:01:57.123 at +08:00 is 13:01:57 UTC, with the fraction dropped. The detail object arrives
  // as a string of JSON text, hence its escaped quotes.
  EXPECT_EQ(
      data["data"].dump(),
      R"([{"createdAt":"2025-03-05T13:01:57Z","event":"done","username":"admin","severity":"info",)"
      R"("projectId":"p-1","deviceSn":"SN0000000042","category":"Maintenance","message":"{\"packages\":[\"a\"]}"}])");
  EXPECT_EQ(conf::ReadFile(StateFile()).value_or(""), "42,done");
  const auto audit_reads = platform_->app().routes().requests("GET", "/api/v1/audits");
  ASSERT_EQ(audit_reads.size(), 1u);
  EXPECT_EQ(audit_reads[0].header("Authorization"), "Bearer api-token");
}

// The first run leaves three groups in the uploader, so the second takes messageEnable's other
// branch: each topic gets the device id as its second part and its group is sent back under its
// own id.
TEST_F(ProvisionTest, ASecondRunSendsTheGroupsBackOneByOne) {
  WriteEnabledRecord();
  StartWorker();
  Connected();
  // The "connected" status can be seen before the work it starts has ended, so the test waits for
  // the connection to be idle before counting requests.
  ASSERT_TRUE(Eventually([&] { return Made().back()->Idle(); }));
  ASSERT_EQ(plugins_.received("messages", "PUT", "").size(), 1u);

  NextRun();
  ASSERT_TRUE(Eventually([&] { return Made().back()->Idle(); }));
  // The requests of both runs are counted together, so the one found here is still the first
  // run's.
  EXPECT_EQ(plugins_.received("messages", "PUT", "").size(), 1u) << "the list is not replaced again";
  std::vector<std::string> paths;
  for (const auto& put : plugins_.received("messages", "PUT")) {
    if (!put.path.empty()) paths.push_back(put.path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/1", "/2", "/3"}));
  const json stored = PluginData("/messages");
  ASSERT_EQ(stored.size(), 3u) << stored;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(stored[i]["outputTopic"], Fixture("builtin_groups.json")[i]["outputTopic"]);
  }
  // A failed update of one group is merely logged and does not fail messageEnable, so the log has
  // to be searched for it.
  EXPECT_FALSE(Logged("update to true failed")) << LogText();
}

// A project id with a quote in it.
class QuotedProjectTest : public ProvisionTest {
 protected:
  // The id is set before the base SetUp so that the set-up already uses it. Pasted into the raw
  // JSON text, p"1 would end its string early and spoil the document.
  void SetUp() override {
    project_.id = R"(p"1)";
    ProvisionTest::SetUp();
  }
};

TEST_F(QuotedProjectTest, ALaterRunSendsTheGroupsBackWithTheDeviceID) {
  // The uploader's groups of voq-1 from an earlier run.
  fs::create_directories(fs::path(GroupFile()).parent_path());
  // All three groups are switched off: messageEnable sends a group back according to its topic and
  // does not look at "enable".
  const std::string common = R"("sendOutThreshold":{"mode":"immediately"},"samplingMode":"allValues","enable":false)";
  ASSERT_TRUE(conf::WriteFileAtomic(
      GroupFile(),
      "[" + std::string(R"({"id":1,"outputTopic":"voq/old-device/sysmsg","description":"of $VOQ_PROJECT_ID$",)") +
          common + "}," + R"({"id":2,"outputTopic":"plain/$VOQ_DEVICE_SN$",)" + common + "}," +
          R"({"id":3,"outputTopic":"a/b/c/d","description":"$VOQ_DEVICE_SN$",)" + common + "}]",
      fs::perms(0644)));
  WriteEnabledRecord();
  StartWorker();
  Connected();
  ASSERT_TRUE(Eventually([&] { return Made().at(0)->Idle(); }));

  EXPECT_TRUE(plugins_.received("messages", "PUT", "").empty()) << "no list replaced";
  const auto puts = plugins_.received("messages", "PUT");
  // "voq/old-device/sysmsg" has three parts and "a/b/c/d" four, so both are sent;
  // "plain/$VOQ_DEVICE_SN$" has two and is skipped.
  ASSERT_EQ(puts.size(), 2u) << "a topic of two parts is left as it is";
  EXPECT_EQ(plugins_.received("messages", "GET", "").size(), 1u);
  EXPECT_EQ(puts[0].path, "/1");
  EXPECT_EQ(puts[1].path, "/3");
  EXPECT_FALSE(Logged("update to true failed")) << LogText();

  // What the uploader keeps now.
  const json stored = PluginData("/messages");
  ASSERT_EQ(stored.size(), 3u) << stored;
  EXPECT_EQ(stored[0]["outputTopic"], "voq/SN0000000042/sysmsg");
  // The project id (with its quote) stays inside the string that held its placeholder.
  EXPECT_EQ(stored[0]["description"], R"(of p"1)");
  // The placeholder was replaced in messageEnable's decoded copy alone. This group was not sent
  // back, so the uploader still holds the original text.
  EXPECT_EQ(stored[1]["outputTopic"], "plain/$VOQ_DEVICE_SN$");
  EXPECT_EQ(stored[2]["outputTopic"], "a/SN0000000042/c/d");
  EXPECT_EQ(stored[2]["description"], "SN0000000042");
}

TEST_F(ProvisionTest, AnEnabledStoreAndAReportedEventAreLeftAlone) {
  // The user's store setting.
  fs::create_directories(root_ / "conf" / "store");
  ASSERT_TRUE(conf::WriteFileAtomic(StoreFile(),
                                    R"({"enable":true,"targetDiskName":"System","desiredDiskCacheSizeMB":20,)"
                                    R"("timeToLiveSec":60,"dropBehavior":"newest"})",
                                    fs::perms(0644)));
  // The text equals the id and message scripted in SetUp, so nothing is sent. The 0600 mode is a
  // marker: otaStateUpdate writes the file even for a known event, with mode 0644.
  ASSERT_TRUE(conf::WriteFileAtomic(StateFile(), "42,done", fs::perms(0600)));
  WriteEnabledRecord();
  StartWorker();
  Connected();
  ASSERT_TRUE(Eventually([&] { return Made().at(0)->Idle(); }));
  EXPECT_EQ(json::parse(conf::ReadFile(StoreFile()).value())["dropBehavior"], "newest");
  EXPECT_TRUE(Made().at(0)->sent().empty());
  EXPECT_EQ(conf::ReadFile(StateFile()).value_or(""), "42,done");
  EXPECT_EQ(fs::status(StateFile()).permissions(), fs::perms(0644)) << "written again";
}

TEST_F(ProvisionTest, UpdateReportCases) {
  // In the failed send, "sent" is true because the connection records the attempt, while "after"
  // stays "7,ok": event 8 is not recorded and remains due for a later run.
  const struct {
    const char* name;
    std::string events;  // the "data" of the audit answer
    std::string before;  // the state file's text; empty: no file
    std::string send_error;
    bool sent;
    std::string after;  // empty: no file
  } cases[] = {
      {"a new event", R"([{"id":7,"message":"ok","createdAt":"not a time"}])", "42,done", "", true, "7,ok"},
      {"no event", "[]", "", "", false, ""},
      {"the same event", R"([{"id":7,"message":"ok"}])", "7,ok", "", false, "7,ok"},
      {"a failed send", R"([{"id":8,"message":"failed"}])", "7,ok", "send error:4", true, "7,ok"},
  };
  WriteEnabledRecord();
  StartWorker();
  Connected();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptLastUpdate(c.events);
    // Removing the file first gives each case its own starting state instead of what the previous
    // run wrote.
    fs::remove(StateFile());
    if (!c.before.empty()) {
      ASSERT_TRUE(conf::WriteFileAtomic(StateFile(), c.before, fs::perms(0644)));
    }
    {
      // The behaviour is shared with the code that makes connections, so it is changed under the
      // lock and before NextRun causes a new one to be made.
      std::lock_guard lock(factory_mutex_);
      behaviour_.send_error = c.send_error;
    }
    NextRun();
    auto connection = Made().back();
    ASSERT_TRUE(Eventually([&] { return connection->Idle(); }));
    EXPECT_EQ(connection->sent().size(), c.sent ? 1u : 0u);
    // An empty event list ends the report before the state file is written, so none may appear.
    if (c.after.empty()) {
      EXPECT_FALSE(fs::exists(StateFile()));
    } else {
      // The fallback text tells an absent file from an empty one.
      EXPECT_EQ(conf::ReadFile(StateFile()).value_or("<none>"), c.after);
    }
    // A time that cannot be read does not hold the event back; it is reported with the zero time.
    if (std::string(c.name) == "a new event") {
      EXPECT_EQ(json::parse(connection->sent().at(0).data())["data"][0]["createdAt"], "0001-01-01T00:00:00Z");
    }
  }
  EXPECT_TRUE(Logged("last ota result empty"));
}

TEST_F(ProvisionTest, TheTwinSettingIsWrittenOnlyWhenItsSwitchDiffers) {
  StartWorker();  // disabled: no run
  // The failed read is logged and the call still succeeds. Both switches count as false, so
  // nothing is written.
  ASSERT_TRUE(voq_->refreshTwinSetting());
  EXPECT_TRUE(plugins_.received("devicedb", "PUT", "").empty()) << "an unreadable setting counts as disabled";
  EXPECT_EQ(plugins_.received("devicedb", "GET", "").size(), 1u);
  EXPECT_FALSE(fs::exists(TwinFile()));

  // The user's enabled setting, through the twin's own route.
  plugin::devicedb::Setting enabled;
  enabled.ConnectionID = "voq-1";
  enabled.Enable = true;
  const auto put = Api("PUT", internal::util::GetCloudSetting().PluginAPIPrefix + "/devicedb",
                       plugin::devicedb::CompactText(plugin::devicedb::ToJSON(enabled)));
  ASSERT_EQ(put.status, 200) << put.body;
  ASSERT_TRUE(voq_->refreshTwinSetting());
  const auto puts = plugins_.received("devicedb", "PUT", "");
  // The user's own request through the API is counted too: puts[0] is that one and puts[1] comes
  // from refreshTwinSetting.
  ASSERT_EQ(puts.size(), 2u) << "the service is disabled, the twin enabled";
  auto expected = Fixture("builtin_twin_setting.json");
  // The refresh writes the built-in setting with the service's switch in it; it does not flip the
  // switch inside the user's setting.
  expected["enable"] = false;
  EXPECT_EQ(json::parse(puts[1].body), expected);
  EXPECT_EQ(PluginData("/devicedb"), expected);
}

TEST_F(ProvisionTest, AFailedGroupSetupSkipsTheRest) {
  // The uploader cannot give its groups: they are not set up, nor is the store; nothing is sent.
  plugins_.FailReads("messages");
  WriteEnabledRecord();
  StartWorker();
  Connected();
  ASSERT_TRUE(Eventually([&] { return Made().at(0)->Idle(); }));
  EXPECT_TRUE(Logged("get messages configuration failed, err:")) << LogText();
  // No method is given, so this covers reads as well: the store's setting was not even asked for.
  EXPECT_TRUE(plugins_.received("stores").empty());
  EXPECT_FALSE(fs::exists(StoreFile()));
  EXPECT_TRUE(Made().at(0)->sent().empty());
}

}  // namespace
}  // namespace voq::pkg::voq::testing_service
