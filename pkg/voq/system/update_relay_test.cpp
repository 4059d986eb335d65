// The software-update relay through its routes on the worker's socket and through the commands
// "checkUpdate" and "triggerUpdate" (DirectCmd), against the fake platform's update API, with the
// real twin plugin told of every change of the status.
#include "pkg/voq/system/update_relay.h"

#include <gtest/gtest.h>

#include "pkg/voq/system/test_fixture.h"

namespace voq::pkg::voq::system {
namespace {

using testing::fakeplatform::Answer;
using testing::fakeplatform::kUpdateCheckTime;

constexpr const char* kBusyError = "service is busy, please try again later.";
// The error text of a command whose route refused it as busy.
const std::string kBusyCommandReply =
    R"(code:400, msg:{"error":{"code":400,"message":"service is busy, please try again later."}})";

class UpdateRelayTest : public RelayTest {
 protected:
  std::string Document() {
    const auto reply = Call("GET", "/api/v1/voq/update");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.body;
  }
  std::string Stat() { return host_->update.status().updateStat; }
  // The platform's update requests so far, as "METHOD target".
  std::vector<std::string> UpdateRequests() {
    std::vector<std::string> seen;
    for (const auto& request : platform_->app().requests()) {
      if (request.path.starts_with("/api/v1/system/update")) seen.push_back(request.method + " " + request.target);
    }
    return seen;
  }
};

TEST_F(UpdateRelayTest, AScanAnswersBusyWithoutThePlatformAndEndsIdle) {
  platform_->app().script("GET", "/api/v1/system/update?scan=true", Answer{.status = 200, .body = "{}", .hang = true});
  const std::size_t reads = TwinReads();

  EXPECT_EQ(Command("checkUpdate", R"({"anything":true})"), std::make_pair(200, std::string("accepted")));
  ASSERT_TRUE(Eventually([&] { return UpdateRequests().size() == 1; }));
  EXPECT_EQ(Document(), std::string(R"({"data":)") + kBusyDocument + "}");
  // A check through the route is refused the same way as through the command.
  const auto refused = Call("GET", "/api/v1/voq/update?check=true");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(ErrorMessage(refused.body), kBusyError);
  EXPECT_EQ(Command("checkUpdate", ""), std::make_pair(400, kBusyCommandReply));
  EXPECT_EQ(UpdateRequests(), std::vector<std::string>{"GET /api/v1/system/update?scan=true"});
  EXPECT_TRUE(Eventually([&] { return TwinReads() == reads + 1; }));

  platform_->app().routes().release();
  ASSERT_TRUE(Eventually([&] { return Logged("check os update done"); }));
  EXPECT_EQ(Stat(), kUpdateIdle);
  EXPECT_TRUE(Eventually([&] { return TwinReads() == reads + 2; }));
  const std::string document = Document();
  EXPECT_EQ(internal::jsonpath::Get(document, "data.status").str(), "idle");
}

TEST_F(UpdateRelayTest, AFailedScanIsLoggedAndStillEndsIdle) {
  platform_->app().script("GET", "/api/v1/system/update?scan=true",
                          Answer::Json(500, R"({"error":{"code":500,"message":"scan failed"}})"));
  ASSERT_EQ(Call("GET", "/api/v1/voq/update?check=true").status, 202);
  ASSERT_TRUE(Eventually([&] { return Logged("check os update done"); }));
  EXPECT_TRUE(Logged(R"(get system/update failed, err:{"error":{"code":500,"message":"scan failed"}})"));
  EXPECT_EQ(Stat(), kUpdateIdle);
  EXPECT_FALSE(host_->update.status().updateError);
}

// An installation that fails shows its failure until the next one; one that succeeds leaves the
// status busy for good, as the platform then restarts the device.
TEST_F(UpdateRelayTest, InstallationsSendTheNamedPackages) {
  platform_->update().set_install_answer(
      Answer::Json(400, R"({"error":{"code":400,"message":"invalid input, err: no space left"}})"));
  const std::size_t reads = TwinReads();
  EXPECT_EQ(Command("triggerUpdate", R"({"requestBody":[{"name":"a"},{"name":"b"}]})"),
            std::make_pair(200, std::string("accepted")));
  ASSERT_TRUE(Eventually([&] { return Logged("do os update done"); }));
  // No scan had stamped the state yet, so one runs before the installation.
  EXPECT_EQ(UpdateRequests(),
            (std::vector<std::string>{"GET /api/v1/system/update?scan=false", "GET /api/v1/system/update?scan=true",
                                      "PUT /api/v1/system/update"}));
  EXPECT_EQ(platform_->update().installs(), std::vector<std::string>{R"(["a","b"])"});
  EXPECT_TRUE(Logged("do system/update failed, err:no space left"));
  // Busy, the failure, and the end.
  EXPECT_TRUE(Eventually([&] { return TwinReads() == reads + 3; }));
  auto document = Document();
  EXPECT_EQ(internal::jsonpath::Get(document, "data.status").str(), "idle");
  EXPECT_EQ(internal::jsonpath::Get(document, "data.error").str(), "no space left");
  EXPECT_EQ(internal::jsonpath::Get(document, "data.lastUpdates").str(), R"(["a","b"])");

  // A later scan leaves the failure shown.
  ASSERT_EQ(Call("GET", "/api/v1/voq/update?check=true").status, 202);
  ASSERT_TRUE(Eventually([&] { return Logged("check os update done"); }));
  document = Document();
  EXPECT_EQ(internal::jsonpath::Get(document, "data.error").str(), "no space left");
  EXPECT_EQ(internal::jsonpath::Get(document, "data.lastUpdates").str(), R"(["a","b"])");
  EXPECT_EQ(internal::jsonpath::Get(document, "data.checktime").str(), kUpdateCheckTime);

  // Now the state carries the scan's time: the installation goes straight on, without a scan.
  platform_->app().routes().clear_log();
  platform_->update().set_install_answer(std::nullopt);
  EXPECT_EQ(Command("triggerUpdate", R"({"other":1})"), std::make_pair(200, std::string("accepted")));
  ASSERT_TRUE(Eventually([&] { return platform_->update().installs().size() == 2; }));
  EXPECT_EQ(platform_->update().installs()[1], "[]");
  EXPECT_TRUE(Eventually([&] { return TwinReads() == reads + 3 + 2 + 2; }));
  EXPECT_EQ(UpdateRequests(),
            (std::vector<std::string>{"GET /api/v1/system/update?scan=false", "PUT /api/v1/system/update"}));
  EXPECT_EQ(Stat(), kUpdateBusy);
  EXPECT_FALSE(host_->update.status().updateError);
  EXPECT_EQ(Document(), std::string(R"({"data":)") + kBusyDocument + "}");
  EXPECT_EQ(Command("triggerUpdate", R"({"requestBody":[{"name":"c"}]})"), std::make_pair(400, kBusyCommandReply));
  const auto refused = Call("PUT", "/api/v1/voq/update", R"(["c"])");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(ErrorMessage(refused.body), kBusyError);
  EXPECT_EQ(platform_->update().installs().size(), 2u);
}

TEST_F(UpdateRelayTest, TheStatusDocumentFromThePlatformsAnswers) {
  const std::string firmware =
      R"({"name":"OVX-1200","size":52428800,"currentVersion":"3.0.0","newVersion":"3.1.0","category":"firmware"})";
  const std::string empty_firmware = R"({"name":"","size":0,"currentVersion":"","newVersion":"","category":""})";
  platform_->update().set_history(R"([{"name":"libssl3","time":1.0e3,"note":"<ok>"}])");
  struct Case {
    const char* name;
    std::string checktime;  // top-level "checktime" of the state, empty for none
    std::string data;       // the state's "data"
    std::string expected;   // the document's "checktime", "history", "firmware", "patchs"
  };
  const std::string history = R"("history":[{"name":"libssl3","note":"\u003cok\u003e","time":1000}])";
  const Case cases[] = {
      {"complete", "2025-03-05", testing::fakeplatform::kUpdateData,
       R"("checktime":"2025-03-05",)" + history + R"(,"firmware":)" + firmware +
           R"(,"patchs":[{"category":"security","currentVersion":"3.0.11","name":"libssl3","newVersion":"3.0.13","size":2048}])"},
      {"no new version", "", R"({"product":{"name":"x","size":5,"currentVersion":"1"},"patches":null})",
       R"("checktime":"",)" + history + R"(,"firmware":)" + empty_firmware + R"(,"patchs":null)"},
      {"checktime inside data", "", R"({"checktime":"2025-03-05","patches":{"not":"a list"}})",
       R"("checktime":"",)" + history + R"(,"firmware":)" + empty_firmware + R"(,"patchs":null)"},
      {"members of another kind", "",
       R"({"product":{"name":7,"size":1.5,"currentVersion":"1","newVersion":"2","category":null},"patches":[]})",
       R"("checktime":"",)" + history +
           R"(,"firmware":{"name":"","size":0,"currentVersion":"1","newVersion":"2","category":""},"patchs":[])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->update().set_checktime(c.checktime);
    platform_->update().set_data(c.data);
    EXPECT_EQ(Document(), R"({"data":{"status":"idle",)" + c.expected + R"(,"error":"","lastUpdates":""}})");
  }

  platform_->update().set_history("null");
  const std::string without_history = Document();
  EXPECT_EQ(internal::jsonpath::Get(without_history, "data.history").raw, "null");

  // Failures of the platform.
  platform_->app().script("GET", "/api/v1/system/update/history", Answer::Json(503, "down"));
  auto failed = Call("GET", "/api/v1/voq/update");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(ErrorMessage(failed.body), "get system/update/history failed, err:down");
  platform_->app().script("GET", "/api/v1/system/update?scan=false",
                          Answer::Json(400, R"({"error":{"message":"invalid input, err: not ready"}})"));
  failed = Call("GET", "/api/v1/voq/update");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(ErrorMessage(failed.body), "get system/update failed, err:not ready");
}

// The tasks belong to the service: its stop ends a scan that waits for the platform, and the
// worker's stop returns.
TEST_F(UpdateRelayTest, TheServicesStopEndsARunningTask) {
  platform_->app().script("GET", "/api/v1/system/update?scan=true", Answer{.status = 200, .hang = true});
  ASSERT_EQ(Call("GET", "/api/v1/voq/update?check=true").status, 202);
  ASSERT_TRUE(
      Eventually([&] { return platform_->app().routes().requests("GET", "/api/v1/system/update").size() == 1; }));
  const auto relay = host_;
  StopWorker();
  EXPECT_TRUE(Logged("check os update done"));
  EXPECT_TRUE(Logged("get system/update failed, err:"));
  EXPECT_EQ(relay->update.status().updateStat, kUpdateIdle);
}

}  // namespace
}  // namespace voq::pkg::voq::system
