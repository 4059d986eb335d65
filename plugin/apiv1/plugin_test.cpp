// The plugin's commands against the fake application API.
#include "plugin/apiv1/plugin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "internal/util/settings.h"
#include "pkg/remote/worker.h"
#include "testing/fakeplatform/local_platform.h"
#include "testing/support/support.h"

namespace voq::plugin::apiv1 {
namespace {

using namespace std::chrono_literals;
using internal::task::Context;
using testing::fakeplatform::Answer;
using testing::fakeplatform::FakePlatform;
using testing::fakeplatform::LocalPlatform;
using testing::support::Eventually;

// Gives each test its own platform, worker, log sink and plugin, so scripted answers and recorded
// requests do not carry over from one test to the next.
class APIv1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto local = LocalPlatform::Start("apiv1");
    ASSERT_TRUE(local) << local.error().message();
    local_ = std::move(*local);
    // Points into the object that local_ owns, so it is valid only until TearDown resets local_.
    platform_ = &local_->platform();
    // The plugin reads the token from these settings at each call; the tests look for it on the
    // platform's side as "Bearer t0k".
    internal::util::SetCloudSettingForTesting(internal::util::DefaultCloudSetting(false, "t0k"));
    worker_ = pkg::remote::Worker::Manager(pkg::remote::WorkerOptions{});
    lines_ = std::make_shared<testing::support::LogLines>();
    plugin_ = Make();
  }
  void TearDown() override {
    // The plugin goes first: it holds a reference to the worker, and its destructor joins reboot
    // tasks that may still be calling the platform. The platform therefore goes last.
    plugin_.reset();
    worker_.reset();
    local_.reset();
  }

  // Calls the constructor directly instead of New, so that the log lines land in lines_, where
  // tests can search them. The blacklist is the built-in one.
  std::unique_ptr<Plugin> Make() {
    auto decoded = DecodeConf(kDefaultBlackList);
    EXPECT_TRUE(decoded);
    return std::make_unique<Plugin>(worker_->Context(), *worker_,
                                    internal::util::LogNewWithSink(lines_, false).WithField("origin", "apiV1"),
                                    std::move(*decoded));
  }
  // Runs a payload on a background context, which has no cancellation of its own; the test of
  // cancelling calls the plugin itself.
  types::CommandResult Pass(const std::string& payload) {
    return plugin_->DoOrvantaAPIv1(Context::Background(), "voq-1", "orvanta-api-v1", payload);
  }

  std::unique_ptr<LocalPlatform> local_;
  FakePlatform* platform_ = nullptr;
  std::unique_ptr<pkg::remote::Worker> worker_;
  std::shared_ptr<testing::support::LogLines> lines_;
  std::unique_ptr<Plugin> plugin_;
};

TEST_F(APIv1Test, PassThroughSendsTheRequestBodyInItsTextForm) {
  // Scripted as 201 instead of 200 to show that the platform's own status comes back, not a fixed
  // success code.
  platform_->app().script("PUT", "/api/v1/system/settings", Answer::Json(201, R"({"data":"saved"})"));
  struct Case {
    const char* request_body;  // the member's JSON text; empty: absent
    const char* sent;
  };
  // Raw JSON must arrive unchanged: the double space in the object, the bare "<" and the trailing
  // zero of 12.50 would be lost if the value were decoded and written again. The second row holds
  // the same object inside a JSON string, which is sent without its quotes and escapes.
  for (const Case& c : {
           Case{R"({"name": "a<b",  "list": [1, 2]})", R"({"name": "a<b",  "list": [1, 2]})"},
           Case{R"("{\"name\": \"a<b\",  \"list\": [1, 2]}")", R"({"name": "a<b",  "list": [1, 2]})"},
           Case{"[true, null]", "[true, null]"},
           Case{"12.50", "12.50"},
           Case{"false", "false"},
           Case{"null", ""},
           Case{"", ""},
       }) {
    // Cleared for each case, so that the count of one below covers this case's request alone.
    platform_->app().routes().clear_log();
    std::string payload = R"({"path":"/system/settings?x=1&y=%20","method":"PUT","headers":[{"X-Extra":"1"}])";
    // An empty request_body leaves the member out altogether, which is a different payload from
    // the "null" row although both send an empty body.
    if (*c.request_body != '\0') payload += std::string(R"(,"requestBody":)") + c.request_body;
    payload += "}";
    const auto result = Pass(payload);
    EXPECT_EQ(result.code, 201) << payload;
    EXPECT_EQ(result.reply, R"({"data":"saved"})") << payload;
    EXPECT_FALSE(result.error) << payload;
    const auto seen = platform_->app().routes().requests("PUT", "/api/v1/system/settings");
    ASSERT_EQ(seen.size(), 1u) << payload;
    // The query passes through as written: "%20" is neither decoded nor escaped a second time.
    EXPECT_EQ(seen[0].target, "/api/v1/system/settings?x=1&y=%20");
    EXPECT_EQ(seen[0].body, c.sent) << payload;
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer t0k");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    // The payload's headers are checked, not forwarded.
    EXPECT_EQ(seen[0].header("X-Extra"), "");
  }
}

TEST_F(APIv1Test, PassThroughSendsTheJudgedPathAndAnswersThePlatformsStatus) {
  // The script names the path in decoded form, "a b", while the recorded target keeps the escape,
  // "a%20b".
  platform_->app().script("GET", "/api/v1/tags/a b", Answer::Json(200, R"({"data":[]})"));
  // Empty segments are dropped, "x/.." cancels out and the trailing slash goes, so
  // "tags//x/..//a%20b/" becomes "tags/a%20b" below "/api/v1/".
  auto result = Pass(R"({"path":"tags//x/..//a%20b/","method":"GET"})");
  EXPECT_EQ(result.code, 200);
  EXPECT_EQ(platform_->app().requests().back().target, "/api/v1/tags/a%20b");

  // A status outside 2xx is the platform's own, with its body and an error.
  platform_->app().script("DELETE", "/api/v1/users/7",
                          Answer::Json(400, R"({"error":{"code":400,"message":"invalid input, err: in use"}})"));
  result = Pass(R"({"path":"/users/7","method":"DELETE"})");
  EXPECT_EQ(result.code, 400);
  EXPECT_EQ(result.reply, R"({"error":{"code":400,"message":"invalid input, err: in use"}})");
  ASSERT_TRUE(result.error);
  // The error keeps only what follows "err: " in the platform's message, while the reply above
  // holds the whole body.
  EXPECT_EQ(result.error->message(), "in use");
  // No answer is scripted for this path, so the fake platform's own 404 comes back.
  result = Pass(R"({"path":"/nothing","method":"GET"})");
  EXPECT_EQ(result.code, 404);
  EXPECT_EQ(result.reply, "404 page not found");
  EXPECT_TRUE(result.error);

  // A query that would add a header line never leaves the device.
  platform_->app().routes().clear_log();
  // In the raw string \r\n is a JSON escape; it becomes a real line break only when the payload is
  // decoded.
  result = Pass(R"({"path":"/system?a=1\r\nX-Injected: 1","method":"GET"})");
  EXPECT_EQ(result.code, 400);
  EXPECT_TRUE(result.error);
  EXPECT_TRUE(platform_->app().requests().empty());
}

TEST_F(APIv1Test, AnEscapedSlashReachesThePlatformEscaped) {
  // Both spellings end as "%2F", with the hex digits in upper case and the trailing slash removed.
  // Decoding the escape would turn one segment, "a/b", into two and so name another path.
  for (const char* path : {"/tags/a%2Fb", "/tags/a%2fb/"}) {
    platform_->app().routes().clear_log();
    (void)Pass(std::string(R"({"path":")") + path + R"(","method":"GET"})");
    const auto seen = platform_->app().requests();
    ASSERT_EQ(seen.size(), 1u) << path;
    EXPECT_EQ(seen[0].target, "/api/v1/tags/a%2Fb") << path;
  }
}

TEST_F(APIv1Test, RefusalsSendNothing) {
  struct Case {
    const char* payload;
    const char* reply;
  };
  // The refused paths include one with a trailing slash and a query, and one with dot segments:
  // "/system/../../auth" climbs to the root, stays there on the second "..", and ends as "/auth".
  // The last three rows fail in validation, the final one because its closing brace is missing.
  for (const Case& c : {
           Case{R"({"path":"/auth","method":"GET"})", "request is not allowed"},
           Case{R"({"path":"/devicedb/?x","method":"PUT"})", "request is not allowed"},
           Case{R"({"path":"/system/../../auth","method":"GET"})", "request is not allowed"},
           Case{R"({"path":"/azure-iotedge/modules/m","method":"POST"})", "request is not allowed"},
           Case{R"({"method":"GET"})",
                "Key: 'APIv1Entry.Path' Error:Field validation for 'Path' failed on the 'required' tag"},
           Case{R"({"path":"/x","method":"GET","headers":[{"X-A":""}]})", "invalid headers input"},
           Case{R"({"path":"/x","method":"GET")", "unexpected end of JSON input"},
       }) {
    const auto result = Pass(c.payload);
    EXPECT_EQ(result.code, 400) << c.payload;
    EXPECT_EQ(result.reply, c.reply) << c.payload;
    ASSERT_TRUE(result.error) << c.payload;
  }
  // The log is not cleared between cases, so one pass after the loop covers the requests of them
  // all.
  for (const auto& request : platform_->app().requests()) {
    EXPECT_FALSE(request.target.starts_with("/api/v1/auth") || request.target.starts_with("/api/v1/devicedb") ||
                 request.target.starts_with("/api/v1/azure"))
        << request.target;
  }
}

TEST_F(APIv1Test, PassThroughEndsWithTheCommandsContext) {
  // The platform takes the request but holds its answer back, so the cancel below is what ends the
  // call.
  platform_->app().script("GET", "/api/v1/slow", Answer{.hang = true});
  const auto ctx = Context::WithCancel(Context::Background());
  // The call blocks until it has an answer or its context ends, so it needs a thread of its own.
  auto pending = std::async(std::launch::async, [&] {
    return plugin_->DoOrvantaAPIv1(ctx, "voq-1", "orvanta-api-v1", R"({"path":"/slow","method":"GET"})");
  });
  // Waiting for the request to arrive makes the cancel hit a call in flight, not one that has yet
  // to be sent.
  ASSERT_TRUE(platform_->app().routes().wait_for_requests(1, 20s));
  ctx->cancel();
  const auto result = pending.get();
  EXPECT_EQ(result.code, 400);
  EXPECT_EQ(result.reply, "");
  EXPECT_TRUE(result.error);
  platform_->app().routes().release();

  // No answer at all: 400, no text, the transport's error.
  platform_->stop();
  const auto down = Pass(R"({"path":"/system","method":"GET"})");
  EXPECT_EQ(down.code, 400);
  EXPECT_EQ(down.reply, "");
  EXPECT_TRUE(down.error);
}

TEST_F(APIv1Test, RebootAnswersAtOnceAndAsksThePlatformFiveSecondsLater) {
  // Two reboots at once: one the platform accepts, one it refuses, which shows in the log only.
  platform_->app().routes().script_sequence("PUT", "/api/v1/system/reboot",
                                            {Answer::Json(200, R"({"data":"ok"})"), Answer::Text(500, "busy")});
  // Taken before the first command, so the time measured below includes the full delay of both
  // reboots.
  const auto asked = std::chrono::steady_clock::now();
  for (int n = 0; n < 2; ++n) {
    const auto result = plugin_->DoSystemRebootCommand(Context::Background(), "voq-1", "system-reboot", "ignored");
    EXPECT_EQ(result.code, 200);
    EXPECT_EQ(result.reply, "rebooting");
    EXPECT_FALSE(result.error);
  }
  // The line is written by the reboot task on its own thread, so it has to be polled for.
  EXPECT_TRUE(Eventually(
      [&] { return lines_->Contains("[INFO] - [origin:apiV1] - [reboot], Rebooting system after 5 sec...."); }));

  // Stopping the plugin does not hold or cancel the reboot.
  EXPECT_TRUE(plugin_->Stop(Context::Background()));
  // With a context that has already ended Stop reports a timeout, even though it has nothing to
  // wait for.
  const auto ended = Context::WithCancel(Context::Background());
  ended->cancel();
  const auto late = plugin_->Stop(ended);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "stop timeout");

  // Both requests must still arrive after the two Stop calls above.
  ASSERT_TRUE(Eventually([&] { return platform_->system().reboots().size() == 2; }));
  // A lower bound only: 4900 ms leaves 100 ms of tolerance under the five-second delay, and a slow
  // machine can only make the measured time longer.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 4900ms);
  for (const auto& reboot : platform_->system().reboots()) {
    EXPECT_EQ(reboot.target, "/api/v1/system/reboot");
    EXPECT_EQ(reboot.body, R"({"now":true})");
    EXPECT_EQ(reboot.header("Authorization"), "Bearer t0k");
    EXPECT_EQ(reboot.header("Content-Type"), "application/json");
  }
  // Polled because each task logs its outcome after the platform has recorded the request. Which
  // of the two tasks gets the 500 is not fixed, and the checks do not depend on it.
  EXPECT_TRUE(Eventually([&] {
    return lines_->Contains("[INFO] - [origin:apiV1] - status:200, response:{\"data\":\"ok\"}\n") &&
           lines_->Contains("[ERRO] - [origin:apiV1] - status:500, response:busy, error:busy\n");
  }));
}

TEST_F(APIv1Test, AWaitingRebootEndsWithThePlugin) {
  // The 200 says only that the task was started; it is still in its wait when the plugin is
  // destroyed.
  EXPECT_EQ(plugin_->DoSystemRebootCommand(Context::Background(), "", "", "").code, 200);
  // The destructor joins the task: had the wait gone on, the request would be in the log now.
  plugin_.reset();
  EXPECT_TRUE(platform_->system().reboots().empty());
}

TEST_F(APIv1Test, ConstructorRefusesABlackListThatDoesNotDecode) {
  // First valid JSON whose blackList is an object, then JSON that breaks off: either way the
  // result is null instead of a plugin without its blacklist.
  EXPECT_EQ(NewWithBlackList(worker_->Context(), *worker_, R"({"blackList": {}})"), nullptr);
  EXPECT_EQ(NewWithBlackList(worker_->Context(), *worker_, "{"), nullptr);
  auto plugin = New(worker_->Context(), *worker_);
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->GetName(), "apiV1");
  EXPECT_TRUE(plugin->GetMonitor().empty());
  EXPECT_TRUE(plugin->Start());
  EXPECT_TRUE(plugin->DeleteConnection("voq-1"));
}

}  // namespace
}  // namespace voq::plugin::apiv1
