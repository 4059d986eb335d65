// The first-connect provisioning of the twin, uploader and store plugins and the software-update
// report, through the worker's own HTTP API.
#include <gtest/gtest.h>

#include "pkg/voq/builtin.h"
#include "pkg/voq/service_test_fixture.h"

namespace voq::pkg::voq::testing_service {
namespace {

using nlohmann::json;
using testing::fakeplatform::Answer;

constexpr const char* kProgramA =
    "{data:[{projectId:env.VOQ_PROJECT_ID,deviceSn:env.VOQ_DEVICE_SN,category:.srcName,createdAt:(.ts/1000000|"
    "todateiso8601),event:.tagName,message:.dataValue,username:.eventUser,severity:.eventSeverity}]}";

// The three built-in groups with the device id in their topics.
json ExpectedGroups() {
  json groups = json::parse(R"([
    {"outputTopic": "voq/TBBHB1234567/sysmsg", "enable": true,
     "tags": {"events": {"Maintenance": ["softwarePackageUpdate"]}},
     "sendOutThreshold": {"mode": "immediately"}, "samplingMode": "allValues"},
    {"outputTopic": "voq/TBBHB1234567/d2cmsg", "enable": true, "tags": {"events": {}},
     "sendOutThreshold": {"mode": "bySize", "size": 5120, "time": 0, "sizeIdleTimer": {"enable": true, "time": 300}},
     "samplingMode": "allValues"},
    {"outputTopic": "voq/TBBHB1234567/dashboard", "enable": false,
     "tags": {"system": {"status": ["cpuUsage", "memoryUsage"]}, "remote-ctrl": {}},
     "sendOutThreshold": {"mode": "bySize", "size": 5120, "time": 0, "sizeIdleTimer": {"enable": true, "time": 30}},
     "samplingMode": "allValues", "properties": [{"key": "class", "value": "dashboard"}],
     "customSamplingRate": true, "pollingInterval": 5}
  ])");
  groups[0]["format"] = kProgramA;
  groups[1]["format"] = std::string("select(.eventSeverity!=\"info\")|") + kProgramA;
  return groups;
}

// The built-in twin setting as the twin plugin stores it, enabled.
json ExpectedTwinSetting() {
  auto property = [](const char* name, const char* key, const char* desired_method, const char* desired_path,
                     const char* source_method, const char* source_path, json filter) {
    return json{{"name", name},
                {"eventKey", key},
                {"desired", {{"path", desired_path}, {"method", desired_method}}},
                {"source", {{"path", source_path}, {"method", source_method}}},
                {"sourceFilter", filter}};
  };
  auto plain = [](const char* source, const char* path) {
    return json::array({{{"source", source}, {"reportedPath", path}, {"desiredPath", path}}});
  };
  auto url = [](const char* mode) {
    return json::array({{{"urlModePath", mode}, {"source", ""}, {"reportedPath", mode}, {"desiredPath", mode}}});
  };
  const json none = nullptr;
  return json{
      {"properties",
       {{{"name", "device app"},
         {"properties",
          {property("ethernets", "device/ethernets", "PATCH", "device/ethernets", "GET", "device/ethernets", none),
           property("gps", "device/gps", "PATCH", "device/gps", "GET", "device/gps", {"capabilities"}),
           property("cellulars", "device/cellulars", "PUT", "device/cellulars", "GET", "device/cellulars", {"signal"}),
           property("serials", "device/serials", "PATCH", "device/serials", "GET", "device/serials",
                    {"capabilities", "type"}),
           property("time", "device/time", "PATCH", "device/time", "GET", "device/time", {"time"}),
           property("route", "device/route", "", "", "GET", "device/route", none),
           property("wan", "device/wan", "", "", "GET", "device/network/wan", none)}}},
        {{"name", "system services"},
         {"properties",
          {property("discovery", "system/provision", "PUT", "system/provision", "GET", "system/provision", none),
           property("httpserver", "system/httpserver", "PUT", "system/httpserver", "GET", "system/httpserver", none),
           property("sshserver", "system/sshserver", "PATCH", "system/sshserver", "GET", "system/sshserver", none),
           property("serialconsole", "system/serialconsole", "PUT", "system/serialconsole", "GET",
                    "system/serialconsole", none),
           property("updateSetting", "system/update", "PUT", "system/update/settings", "GET", "system/update/settings",
                    none),
           property("product", "system/update/product", "", "", "GET", "system/update/product", none),
           property("applications", "", "", "", "GET", "/voq/apps", none)}}},
        {{"name", "voq"},
         {"properties",
          {property("control", "", "PUT", "/voq/control", "", "", {"status"}),
           property("dashboard", "", "PUT", "/voq/dashboard", "GET", "/voq/dashboard", none),
           property("edition", "", "", "", "GET", "/voq/edition", none),
           property("general", "device/general", "PATCH", "device/general", "GET", "voq/general", {"disk"}),
           property("updateStatus", "voq/updateStatus", "", "", "GET", "voq/update", none)}}}}},
      {"selections",
       {{"device app",
         {{"ethernets", url("ethernets")},
          {"gps", plain("", "gps")},
          {"cellulars", url("cellulars")},
          {"serials", url("serials")},
          {"time", plain("", "time")},
          {"route", plain("", "route")},
          {"wan", plain("displayName", "wan")}}},
        {"system services",
         {{"discovery", plain("", "discovery")},
          {"httpserver", plain("", "httpserver")},
          {"sshserver", plain("", "sshserver")},
          {"serialconsole", plain("", "serialconsole")},
          {"updateSetting", plain("", "updateSetting")},
          {"product", plain("", "productPackage")},
          {"applications", plain("", "applications")}}},
        {"voq",
         {{"control", json::array({{{"source", ""}, {"reportedPath", ""}, {"desiredPath", "application-voq"}}})},
          {"dashboard", url("application-voq-dashboard")},
          {"edition", plain("edition", "edition")},
          {"general", plain("", "general")},
          {"updateStatus", url("updateStatus")}}}}},
      {"connectionID", "voq-1"},
      {"enable", true},
      {"SkipFirstComplete", false},
  };
}

class ProvisionTest : public VoqServiceTest {
 protected:
  void SetUp() override {
    VoqServiceTest::SetUp();
    if (HasFatalFailure()) return;
    ScriptLastUpdate(R"([{"id":42,"message":"done","createdAt":"2025-03-05T21:01:57.123+08:00","source":"admin",)"
                     R"("severity":"info","category":"Maintenance","detail":{"packages":["a"]}}])");
  }
  void ScriptLastUpdate(const std::string& events) {
    platform_->app().script("GET", "/api/v1/audits?names=softwarePackageUpdate&limit=1",
                            Answer::Json(200, R"({"data":)" + events + "}"));
  }
  std::string StateFile() const { return CurrentServiceDefaults()->UpdateStateFile; }
  // The run's first "connected" and the work that came before it.
  void Connected() { ASSERT_TRUE(WaitStatus(kStatusConnected)) << LogText(); }
  // Ends the run and begins another, which provisions again on its first "connected".
  void NextRun() {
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
  const auto twin_puts = twin_->received("PUT", "");
  ASSERT_EQ(twin_puts.size(), 1u);
  EXPECT_EQ(twin_puts[0].connectionID, "voq-1");
  EXPECT_EQ(json::parse(twin_puts[0].body), ExpectedTwinSetting());
  EXPECT_TRUE(Logged("get twin setting failed, error:code:400"));

  const auto group_puts = uploader_->received("PUT", "");
  ASSERT_EQ(group_puts.size(), 1u);
  EXPECT_EQ(group_puts[0].connectionID, "voq-1");
  EXPECT_EQ(json::parse(group_puts[0].body), ExpectedGroups());

  // The real store plugin keeps the built-in setting.
  ASSERT_TRUE(Eventually([&] { return fs::exists(StoreFile()); }));
  EXPECT_EQ(json::parse(conf::ReadFile(StoreFile()).value()),
            json::parse(R"({"enable":true,"targetDiskName":"System","desiredDiskCacheSizeMB":10,"timeToLiveSec":7200,)"
                        R"("dropBehavior":"oldest","disks":null})"));

  // The last software-update event went straight through the connection.
  auto connection = Made().at(0);
  ASSERT_EQ(connection->sent().size(), 1u);
  const auto message = connection->sent().at(0);
  EXPECT_EQ(message.topic(), "voq/TBBHB1234567/sysmsg");
  EXPECT_GE(message.messageid(), 0);
  EXPECT_LT(message.messageid(), 1000);
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::abs(now - message.created()), 60) << "seconds, not milliseconds";
  EXPECT_EQ(message.properties_size(), 0);
  const auto data = nlohmann::ordered_json::parse(message.data());
  EXPECT_TRUE(
      std::regex_match(data["messageTimeStamp"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << data.dump();
  EXPECT_EQ(
      data["data"].dump(),
      R"([{"createdAt":"2025-03-05T13:01:57Z","event":"done","username":"admin","severity":"info",)"
      R"("projectId":"p-1","deviceSn":"TBBHB1234567","category":"Maintenance","message":"{\"packages\":[\"a\"]}"}])");
  EXPECT_EQ(conf::ReadFile(StateFile()).value_or(""), "42,done");
  const auto audit_reads = platform_->app().routes().requests("GET", "/api/v1/audits");
  ASSERT_EQ(audit_reads.size(), 1u);
  EXPECT_EQ(audit_reads[0].header("Authorization"), "Bearer api-token");
}

// A project id with a quote in it.
class QuotedProjectTest : public ProvisionTest {
 protected:
  void SetUp() override {
    project_.id = R"(p"1)";
    ProvisionTest::SetUp();
  }
};

TEST_F(QuotedProjectTest, ALaterRunSendsTheGroupsBackWithTheDeviceID) {
  uploader_->set("voq-1", json::parse(R"([
    {"id": 1, "outputTopic": "voq/old-device/sysmsg", "format": "{p:\"$VOQ_PROJECT_ID$\"}", "enable": false},
    {"id": 2, "outputTopic": "plain/$VOQ_DEVICE_SN$", "enable": false},
    {"id": 3, "outputTopic": "a/b/c/d", "description": "$VOQ_DEVICE_SN$", "enable": false}
  ])"));
  WriteEnabledRecord();
  StartWorker();
  Connected();
  ASSERT_TRUE(Eventually([&] { return Made().at(0)->Idle(); }));

  EXPECT_TRUE(uploader_->received("PUT", "").empty());
  const auto puts = uploader_->received("PUT");
  ASSERT_EQ(puts.size(), 2u) << "a topic of two parts is left as it is";
  EXPECT_EQ(uploader_->received("GET", "").size(), 1u);
  EXPECT_EQ(puts[0].path, "/1");
  EXPECT_EQ(puts[1].path, "/3");
  const auto first = json::parse(puts[0].body);
  EXPECT_EQ(first["outputTopic"], "voq/TBBHB1234567/sysmsg");
  // The project id (with its quote) stays inside the string that held its placeholder.
  EXPECT_EQ(first["format"], R"({p:"p"1"})");
  const auto third = json::parse(puts[1].body);
  EXPECT_EQ(third["outputTopic"], "a/TBBHB1234567/c/d");
  EXPECT_EQ(third["description"], "TBBHB1234567");
}

TEST_F(ProvisionTest, AnEnabledStoreAndAReportedEventAreLeftAlone) {
  // The user's store setting.
  fs::create_directories(root_ / "conf" / "store");
  ASSERT_TRUE(conf::WriteFileAtomic(StoreFile(),
                                    R"({"enable":true,"targetDiskName":"System","desiredDiskCacheSizeMB":20,)"
                                    R"("timeToLiveSec":60,"dropBehavior":"newest"})",
                                    fs::perms(0644)));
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
    fs::remove(StateFile());
    if (!c.before.empty()) {
      ASSERT_TRUE(conf::WriteFileAtomic(StateFile(), c.before, fs::perms(0644)));
    }
    {
      std::lock_guard lock(factory_mutex_);
      behaviour_.send_error = c.send_error;
    }
    NextRun();
    auto connection = Made().back();
    ASSERT_TRUE(Eventually([&] { return connection->Idle(); }));
    EXPECT_EQ(connection->sent().size(), c.sent ? 1u : 0u);
    if (c.after.empty()) {
      EXPECT_FALSE(fs::exists(StateFile()));
    } else {
      EXPECT_EQ(conf::ReadFile(StateFile()).value_or("<none>"), c.after);
    }
    if (std::string(c.name) == "a new event") {
      EXPECT_EQ(json::parse(connection->sent().at(0).data())["data"][0]["createdAt"], "0001-01-01T00:00:00Z");
    }
  }
  EXPECT_TRUE(Logged("last ota result empty"));
}

TEST_F(ProvisionTest, TheTwinSettingIsWrittenOnlyWhenItsSwitchDiffers) {
  StartWorker();  // disabled: no run
  ASSERT_TRUE(voq_->refreshTwinSetting());
  EXPECT_TRUE(twin_->received("PUT", "").empty()) << "an unreadable setting counts as disabled";
  EXPECT_EQ(twin_->received("GET", "").size(), 1u);

  plugin::devicedb::Setting enabled;
  enabled.ConnectionID = "voq-1";
  enabled.Enable = true;
  twin_->set("voq-1", enabled);
  ASSERT_TRUE(voq_->refreshTwinSetting());
  const auto puts = twin_->received("PUT", "");
  ASSERT_EQ(puts.size(), 1u) << "the service is disabled, the twin enabled";
  auto expected = ExpectedTwinSetting();
  expected["enable"] = false;
  EXPECT_EQ(json::parse(puts[0].body), expected);
}

TEST_F(ProvisionTest, AFailedGroupSetupSkipsTheRest) {
  // A list that is no list: the groups are not set up, nor is the store; reported once.
  uploader_->set("voq-1", json::parse(R"([{"id": 1, "outputTopic": 5}])"));
  WriteEnabledRecord();
  StartWorker();
  Connected();
  ASSERT_TRUE(Eventually([&] { return Made().at(0)->Idle(); }));
  EXPECT_TRUE(Logged("messages configuration is invalid, err:"));
  EXPECT_FALSE(fs::exists(StoreFile()));
  EXPECT_TRUE(Made().at(0)->sent().empty());
}

}  // namespace
}  // namespace voq::pkg::voq::testing_service
