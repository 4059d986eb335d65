// The relays to the uploader and store plugins and the dashboard groups, with the real plugins on
// the worker's router and a global middleware that records every dispatch.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/web/test_client.h"
#include "pkg/voq/api.h"
#include "pkg/voq/builtin.h"
#include "pkg/voq/service_test_fixture.h"

namespace voq::pkg::voq::testing_service {
namespace {

using internal::web::testing::Reply;

// Records the path and every connectionid value of each dispatch, re-dispatches included.
class DispatchRecorder final : public StandInPlugin {
 public:
  std::string GetName() override { return "recorder"; }
  Result<> InitAPIs(internal::web::Router& router) override {
    // Joins the ids in header order, so "own-1,voq-1" shows that the caller's id came before the
    // one that relay adds. The name is compared without regard to case, as a caller may write
    // "ConnectionID". A dispatch without the header leaves a line that ends in a space.
    router.use([this](internal::web::Call& call) {
      std::string ids;
      for (const auto& [name, value] : call.request().headers) {
        if (internal::web::EqualFold(name, "connectionid")) ids += (ids.empty() ? "" : ",") + value;
      }
      std::lock_guard lock(mutex_);
      seen_.push_back(call.request().method + " " + call.request().path + " " + ids);
    });
    return {};
  }
  std::vector<std::string> seen() const {
    // The copy is made under the lock, so the caller can search it while further calls are
    // recorded.
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::vector<std::string> seen_;
};

// The JSON text of a small group that is switched off and by default has no properties, so it is
// no dashboard group unless a test adds the mark.
std::string Group(const std::string& topic, const nlohmann::json& properties = nlohmann::json::array()) {
  return nlohmann::json{{"outputTopic", topic},
                        {"sendOutThreshold", {{"mode", "immediately"}}},
                        {"samplingMode", "allValues"},
                        {"properties", properties},
                        {"enable", false}}
      .dump();
}

// Runs the requests over the worker's Unix socket. SetUp only adds the recorder; each test calls
// Start with the enrolment it needs, and that writes the record and starts the worker.
class RelaysTest : public VoqServiceTest {
 protected:
  // Set in the constructor because googletest runs it before SetUp, so the base's SetUp already
  // sees the choice.
  RelaysTest() { real_uploader_ = true; }

  void SetUp() override {
    VoqServiceTest::SetUp();
    // A failed ASSERT in the base's SetUp leaves only that function; without this test the next
    // line could use a worker that was not made.
    if (HasFatalFailure()) return;
    // Hands out the fixture's own recorder, so the test reads what the plugin wrote.
    worker_->AddPlugin("recorder", [this](const auto&, auto&) { return recorder_; });
  }

  // The device enrolled (or not), the connection off: nothing but the test touches the groups.
  void Start(bool enrolled) {
    Setting record = DefaultSetting();
    if (enrolled) Enrol(record);
    // Has to come before StartWorker: the service loads its record in its constructor.
    WriteInFolder(kSettingFile, EncodeSetting(record, 2));
    StartWorker();
  }

  Reply Send(const std::string& method, const std::string& path, const std::string& body = {},
             std::vector<std::string> headers = {}) {
    return internal::web::testing::Client::Unix(internal::util::GetCloudSetting().UnixSock)
        .request(method, path, body, std::move(headers));
  }
  static nlohmann::json Data(const Reply& reply) {
    const auto body = nlohmann::json::parse(reply.body, nullptr, false);
    // An answer without "data" becomes a string that holds the body, so a comparison fails with
    // the body in view where parsing alone would hide it.
    return body.is_object() && body.contains("data") ? body["data"] : nlohmann::json("<no data: " + reply.body + ">");
  }
  static std::string ErrorMessage(const Reply& reply) {
    const auto body = nlohmann::json::parse(reply.body, nullptr, false);
    // A body that is no JSON object with an "error" comes back whole, so that a failed comparison
    // shows it.
    return body.is_object() && body.contains("error") ? body["error"].value("message", "") : reply.body;
  }
  // The topics of the stored groups of voq-1, in order.
  std::vector<std::string> Topics() {
    std::vector<std::string> topics;
    // Reads through the service's own relay and gives no connection id, so it sees voq-1's groups;
    // the read itself adds lines to the recorder.
    for (const auto& group : Data(Send("GET", "/api/v1/voq/messages"))) topics.push_back(group["outputTopic"]);
    return topics;
  }
  // Compares whole lines: method, path and the list of ids must match exactly.
  bool Dispatched(const std::string& line) {
    const auto seen = recorder_->seen();
    return std::find(seen.begin(), seen.end(), line) != seen.end();
  }

  std::shared_ptr<DispatchRecorder> recorder_ = std::make_shared<DispatchRecorder>();
};

TEST_F(RelaysTest, MessageAndStoreRoutesReachThePluginsForTheServiceConnection) {
  Start(true);
  const std::string list = "[" + Group("dev/data") + "]";
  Reply reply = Send("PUT", "/api/v1/voq/messages", list);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // This is the second dispatch of the request. The first is recorded under the service's own
  // path, before relay adds the id.
  EXPECT_TRUE(Dispatched("PUT /api/v1/remotectl/plugins/messages voq-1"));
  EXPECT_TRUE(std::filesystem::exists(root_ / "conf" / "messages" / "voq-1.json"));
  EXPECT_EQ(Topics(), (std::vector<std::string>{"dev/data"}));

  // The format test, by the word in the place of an id.
  reply = Send("PUT", "/api/v1/voq/messages/test",
               R"({"format":"{(.tagName): .dataValue}","tags":[{"prvdName":"p","srcName":"s","tagName":"t",)"
               R"("dataType":"uint16"}]})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(Dispatched("PUT /api/v1/remotectl/plugins/messages/test voq-1"));
  EXPECT_EQ(Data(reply), nlohmann::json::parse(R"({"t":11})")) << reply.body;

  // A caller's own id stays first, and the plugin takes it.
  reply = Send("POST", "/api/v1/voq/messages?x=1", Group("own/data"), {"ConnectionID: own-1"});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(Dispatched("POST /api/v1/remotectl/plugins/messages own-1,voq-1"));
  EXPECT_TRUE(std::filesystem::exists(root_ / "conf" / "messages" / "own-1.json"));
  // The new group went to own-1, so the list of voq-1 has not changed.
  EXPECT_EQ(Topics(), (std::vector<std::string>{"dev/data"}));

  // The plugin's own errors come back as they are.
  reply = Send("DELETE", "/api/v1/voq/messages/77");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(ErrorMessage(reply), "message policy id:77, is not found");
  reply = Send("DELETE", "/api/v1/voq/messages/1");
  EXPECT_EQ(reply.status, 200) << reply.body;
  // The one group of voq-1 had the id 1, so deleting it empties the list.
  EXPECT_TRUE(Topics().empty());

  reply = Send("PUT", "/api/v1/voq/store-and-forward", BuiltinStoreSetting());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(Dispatched("PUT /api/v1/remotectl/plugins/stores voq-1"));
  EXPECT_TRUE(std::filesystem::exists(StoreFile()));
  reply = Send("GET", "/api/v1/voq/store-and-forward");
  EXPECT_EQ(reply.status, 200) << reply.body;
  // Read back through the GET relay, which shares its handler with the PUT above.
  EXPECT_EQ(Data(reply)["enable"], true) << reply.body;
}

TEST_F(RelaysTest, DashboardGroups) {
  Start(true);
  const std::string device = kSerial;
  // Only the second group counts as a dashboard group. The first has no properties, the third
  // differs in case, and the second's key "type" shows that keys play no part.
  const std::string list = "[" + Group("dev/data") + "," +
                           Group("voq/old/dashboard", {{{"key", "type"}, {"value", "dashboard"}}}) + "," +
                           Group("voq/x/cased", {{{"key", "class"}, {"value", "Dashboard"}}}) + "]";
  ASSERT_EQ(Send("PUT", "/api/v1/voq/messages", list).status, 200);

  Reply reply = Send("GET", "/api/v1/voq/dashboard");
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_EQ(Data(reply).size(), 1u) << reply.body;
  EXPECT_EQ(Data(reply)[0]["outputTopic"], "voq/old/dashboard");

  // An empty list: the default dashboard group for this device.
  reply = Send("PUT", "/api/v1/voq/dashboard", "[]");
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_EQ(Data(reply).size(), 1u);
  EXPECT_EQ(Data(reply)[0]["outputTopic"], "voq/" + device + "/dashboard");
  EXPECT_EQ(Data(reply)[0]["properties"], nlohmann::json::parse(R"([{"key":"class","value":"dashboard"}])"));
  EXPECT_EQ(Data(reply)[0]["pollingInterval"], 5);
  // The old dashboard group is gone, the two others stay, and the new one stands at the end.
  EXPECT_EQ(Topics(), (std::vector<std::string>{"dev/data", "voq/x/cased", "voq/" + device + "/dashboard"}));
  const auto told = twin_->received("PUT", "/onchange");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].query, "name=voq&args=dashboard");

  // A group that is marked already gets no second mark; its topic takes the device id.
  reply = Send("PUT", "/api/v1/voq/dashboard",
               "[" + Group("a/b/c/d", {{{"key", "type"}, {"value", "dashboard"}}}) + "," + Group("x/y/z") + "]");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The first group keeps its single property, whose key is "type"; the second came without any
  // and gets the "class" mark.
  EXPECT_EQ(Data(reply)[0]["properties"].size(), 1u);
  EXPECT_EQ(Data(reply)[1]["properties"], nlohmann::json::parse(R"([{"key":"class","value":"dashboard"}])"));
  // "a/b/c/d" loses its "b" and "x/y/z" its "y" to the device id. The default group of the step
  // before was deleted because it carried the mark.
  EXPECT_EQ(Topics(),
            (std::vector<std::string>{"dev/data", "voq/x/cased", "a/" + device + "/c/d", "x/" + device + "/z"}));

  // A topic of one part: refused before anything is deleted.
  reply = Send("PUT", "/api/v1/voq/dashboard", "[" + Group("a/b/c") + "," + Group("dashboard") + "]");
  // The good topic "a/b/c" stands first, so the refusal comes at the second group, after the first
  // was made ready. The unchanged topics below show that this happens before the deletions.
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(ErrorMessage(reply), "messages topic is invalid");
  EXPECT_EQ(Topics(),
            (std::vector<std::string>{"dev/data", "voq/x/cased", "a/" + device + "/c/d", "x/" + device + "/z"}));
  reply = Send("PUT", "/api/v1/voq/dashboard", "{}");
  EXPECT_EQ(reply.status, 400);
  EXPECT_TRUE(ErrorMessage(reply).starts_with("messages configuration is invalid, err:")) << reply.body;
  // One notice for each of the two replacements that succeeded, and none for the two that were
  // refused.
  EXPECT_EQ(twin_->received("PUT", "/onchange").size(), 2u);
}

// Without enrolment the device id is empty, and the default topic keeps an empty second part
// instead of being refused. The direct calls then cover the split: two parts are too few, while
// empty parts and a closing slash are kept.
TEST_F(RelaysTest, DashboardBeforeEnrolment) {
  Start(false);
  const Reply reply = Send("PUT", "/api/v1/voq/dashboard", "[]");
  EXPECT_EQ(Data(reply)[0]["outputTopic"], "voq//dashboard") << reply.body;
  EXPECT_EQ(toVoqTopic("voq/$deviceid$/dashboard", "D"), "voq/D/dashboard");
  EXPECT_EQ(toVoqTopic("a/b", "D"), "");
  EXPECT_EQ(toVoqTopic("a//b/", "D"), "a/D/b/");
}

}  // namespace
}  // namespace voq::pkg::voq::testing_service
