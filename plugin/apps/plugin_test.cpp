// The software-upgrade commands and the installation call against the fake application manager.
#include "plugin/apps/plugin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>

#include "internal/util/settings.h"
#include "pkg/remote/worker.h"
#include "testing/fakeplatform/local_platform.h"

namespace voq::plugin::apps {
namespace {

using internal::task::Context;
using testing::fakeplatform::Answer;
using testing::fakeplatform::FakePlatform;
using testing::fakeplatform::kSystemUpdateRoute;
using testing::fakeplatform::LocalPlatform;

constexpr const char* kCheck = "orvanta-software-upgrade-check";
constexpr const char* kInstall = "orvanta-software-upgrade";

// Each test gets its own fake platform, worker and plugin. Nothing hands the fake to the plugin
// directly: the link is the cloud setting, whose application manager address SetUp points at the
// fake.
class AppmanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto local = LocalPlatform::Start("appman");
    // A fatal failure here skips the test body, but TearDown still runs, so its resets must cope
    // with pointers that were never filled.
    ASSERT_TRUE(local) << local.error().message();
    local_ = std::move(*local);
    platform_ = &local_->platform();
    auto setting = internal::util::DefaultCloudSetting(false, "t0k");
    setting.AppmanIP = platform_->app_address();
    // Installed before the worker and the plugin are made, so neither can see another address. The
    // token "t0k" in it is the one the header checks below look for.
    internal::util::SetCloudSettingForTesting(setting);
    worker_ = pkg::remote::Worker::Manager(pkg::remote::WorkerOptions{});
    plugin_ = std::make_shared<Plugin>(worker_->Context(), *worker_);
  }
  void TearDown() override {
    // The plugin holds a reference to the worker, so it goes first; the platform goes last, when
    // nothing that calls it is left.
    plugin_.reset();
    worker_.reset();
    local_.reset();
  }

  types::CommandResult Run(const std::string& name) {
    // The id and the payload are fillers: the command must be chosen by its name alone, so a
    // payload that changed a result would show up here.
    return plugin_->DoSoftwareUpgrade(Context::Background(), "voq-1", name, R"({"ignored":true})");
  }

  std::unique_ptr<LocalPlatform> local_;
  FakePlatform* platform_ = nullptr;
  std::unique_ptr<pkg::remote::Worker> worker_;
  std::shared_ptr<Plugin> plugin_;
};

TEST_F(AppmanTest, CheckAnswersTheScanAs200OrTheRefusalAs400) {
  platform_->system().set_updates(nlohmann::json::parse(R"([{"name":"os-3.1"}])"));
  auto result = Run(kCheck);
  EXPECT_EQ(result.code, 200);
  EXPECT_EQ(result.reply, R"({"count":1,"data":[{"name":"os-3.1"}]})");
  EXPECT_FALSE(result.error);
  const auto scans = platform_->system().scans();
  ASSERT_EQ(scans.size(), 1u);
  // The target is compared whole, so a change in the order or the values of the query parameters
  // fails the test.
  EXPECT_EQ(scans[0].target, "/api/v1/system/update?scan=true&patches=false");
  EXPECT_EQ(scans[0].header("Authorization"), "Bearer t0k");
  EXPECT_TRUE(platform_->system().installs().empty());

  struct Case {
    Answer answer;
    int code;
    const char* reply;
    bool error;
  };
  // Any success status becomes code 200 with the body unchanged, even an empty one (204) or a bare
  // list (202). The 503 becomes 400, and its body serves as both the reply and the error text.
  for (const Case& c : {Case{Answer::Json(204, ""), 200, "", false}, Case{Answer::Json(202, "[]"), 200, "[]", false},
                        Case{Answer::Text(503, "scan busy"), 400, "scan busy", true}}) {
    platform_->app().script("GET", kSystemUpdateRoute, c.answer);
    result = Run(kCheck);
    EXPECT_EQ(result.code, c.code) << c.answer.status;
    EXPECT_EQ(result.reply, c.reply) << c.answer.status;
    EXPECT_EQ(result.error.has_value(), c.error) << c.answer.status;
    if (result.error) {
      EXPECT_EQ(result.error->message(), c.reply);
    }
  }
}

TEST_F(AppmanTest, InstallRunsOnlyForExactlyOneNamedUpdate) {
  // Every scan is answered with status 200, so the refusal comes from the content: no update, two
  // updates, a missing name, an empty name, a count that is a string, a missing count, and text
  // that is not JSON. The reply stays the raw scan, while the error puts a prefix before it.
  for (const char* scan : {R"({"count":0,"data":[]})", R"({"count":2,"data":[{"name":"a"},{"name":"b"}]})",
                           R"({"count":1,"data":[{"version":"3.1"}]})", R"({"count":1,"data":[{"name":""}]})",
                           R"({"count":"1","data":[{"name":"a"}]})", R"({"data":[{"name":"a"}]})", "not json"}) {
    platform_->app().script("GET", kSystemUpdateRoute, Answer::Json(200, scan));
    const auto result = Run(kInstall);
    EXPECT_EQ(result.code, 400) << scan;
    EXPECT_EQ(result.reply, scan);
    ASSERT_TRUE(result.error) << scan;
    EXPECT_EQ(result.error->message(), std::string("get upgrade info error: ") + scan);
  }
  // None of the refused scans may have led to a PUT.
  EXPECT_TRUE(platform_->system().installs().empty());

  // One update: its name goes in a JSON list, escaped.
  platform_->app().script("GET", kSystemUpdateRoute,
                          Answer::Json(200, R"({"count":1,"data":[{"name":"os \"3.1\" <rc>","size":1}]})"));
  const auto result = Run(kInstall);
  EXPECT_EQ(result.code, 200);
  EXPECT_FALSE(result.error);
  const auto installs = platform_->system().installs();
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].body, R"(["os \"3.1\" \u003crc\u003e"])");
  EXPECT_EQ(nlohmann::json::parse(installs[0].body), nlohmann::json::array({"os \"3.1\" <rc>"}));
  EXPECT_EQ(installs[0].header("Authorization"), "Bearer t0k");
  EXPECT_EQ(result.reply, nlohmann::json({{"data", nlohmann::json::array({"os \"3.1\" <rc>"})}}).dump());

  // A refused install gives 400 and the refusal's body; so does a refused check.
  platform_->app().script("PUT", kSystemUpdateRoute, Answer::Json(409, R"({"error":"in progress"})"));
  // The scripted scan with one update still answers the GET, so this run gets as far as the
  // refused PUT.
  auto refused = Run(kInstall);
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(refused.reply, R"({"error":"in progress"})");
  platform_->app().script("GET", kSystemUpdateRoute, Answer::Text(401, "no token"));
  refused = Run(kInstall);
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(refused.reply, "no token");
  // Two PUTs in all: the accepted one and the one answered 409. The run whose check got 401
  // stopped before installing.
  EXPECT_EQ(platform_->system().installs().size(), 2u);
}

TEST_F(AppmanTest, NamesCompareExactlyAndAnUnreachableManagerIs400) {
  // A capital letter, one extra letter and an empty name each miss, so there is neither case
  // folding nor prefix matching.
  for (const char* name : {"Orvanta-software-upgrade-check", "orvanta-software-upgrade-checks", ""}) {
    const auto result = Run(name);
    EXPECT_EQ(result.code, 400) << name;
    EXPECT_EQ(result.reply, "unknow command") << name;
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->message(), "unknow command");
  }
  // An unknown name is turned down before any request is made.
  EXPECT_TRUE(platform_->app().requests().empty());

  // With no server there is no body to pass on, so the reply is the transport error itself, which
  // names the path that was called.
  platform_->stop();
  for (const char* name : {kCheck, kInstall}) {
    const auto result = Run(name);
    EXPECT_EQ(result.code, 400) << name;
    ASSERT_TRUE(result.error) << name;
    EXPECT_EQ(result.reply, result.error->message());
    EXPECT_NE(result.reply.find("/api/v1/system/update"), std::string::npos) << result.reply;
  }
}

TEST_F(AppmanTest, CommandsEndWithTheirContext) {
  platform_->app().script("GET", kSystemUpdateRoute, Answer{.hang = true});
  const auto ctx = Context::WithCancel(Context::Background());
  auto pending = std::async(std::launch::async, [&] { return plugin_->DoSoftwareUpgrade(ctx, "", kInstall, ""); });
  // Waiting for the request makes sure the cancel meets a call in flight and not one that has yet
  // to start. The install command hangs in its first step, the check.
  ASSERT_TRUE(platform_->app().routes().wait_for_requests(1, std::chrono::seconds(20)));
  ctx->cancel();
  EXPECT_EQ(pending.get().code, 400);
  platform_->app().routes().release();
}

TEST_F(AppmanTest, StopAfterStartAndInstallation) {
  const auto ended = Context::WithCancel(Context::Background());
  ended->cancel();
  // The same ended context gives success here and "stop timeout" below; the difference is whether
  // Start has run.
  EXPECT_TRUE(plugin_->Stop(ended)) << "not started: nothing to time out";
  ASSERT_TRUE(plugin_->Start());
  EXPECT_TRUE(plugin_->Stop(Context::Background()));
  ASSERT_TRUE(plugin_->Start());
  const auto late = plugin_->Stop(ended);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "stop timeout");
  // The commands do not depend on the plugin's state.
  EXPECT_EQ(Run(kCheck).code, 200);

  platform_->app().script("POST", "/api/v1/Installations", Answer::Json(201, R"({"data":{"id":7}})"));
  EXPECT_TRUE(plugin_->Appman().Installation(Context::Background(), R"({"name":"app"})"));
  const auto posted = platform_->app().routes().requests("POST", "/api/v1/Installations");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].body, R"({"name":"app"})");
  // The installation call carries the token in its own header and leaves Authorization empty,
  // unlike the update calls above.
  EXPECT_EQ(posted[0].header("zk-api-token"), "t0k");
  EXPECT_EQ(posted[0].header("Authorization"), "");
  platform_->app().script("POST", "/api/v1/Installations", Answer::Text(400, "bad job"));
  const auto refused = plugin_->Appman().Installation(Context::Background(), "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "bad job");
}

}  // namespace
}  // namespace voq::plugin::apps
