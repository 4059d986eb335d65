// The agent's requests against stub routes: the local API on a test socket, the application API
// on a loopback port.
#include "internal/orvanta/requests.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "internal/orvanta/twin_setting.h"
#include "internal/util/settings.h"
#include "testing/fakeplatform/service.h"

namespace voq::internal::orvanta {
namespace {

using namespace std::chrono_literals;
using task::Context;
using testing::fakeplatform::Answer;
using testing::fakeplatform::ScriptedService;

// Gives each test two stub services, local_ on a Unix socket in a fresh temporary folder and app_
// on a loopback port, and points the process-wide cloud setting at both. SetUp replaces that
// setting each time, so a test does not inherit the socket path of the one before.
class RequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so the pattern has to be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "orvanta-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    ASSERT_TRUE(local_.listen_unix(folder_ + "/connMgmt.sock"));
    // Port 0 lets the system pick a free port, so app_.address() is read only after this call.
    ASSERT_TRUE(app_.listen_tcp("127.0.0.1", 0));
    local_.start();
    app_.start();
    // The blanks around the token are deliberate: HTTPRequest strips the trailing one and keeps
    // the leading one, which EachHelperUsesItsPrefixAndHeaders checks.
    auto setting = util::DefaultCloudSetting(false, " t0k ");
    setting.UnixSock = folder_ + "/connMgmt.sock";
    setting.AppmanIP = app_.address();
    util::SetCloudSettingForTesting(setting);
  }
  void TearDown() override {
    // Both services stop before the folder that holds the socket is removed.
    local_.stop();
    app_.stop();
    std::filesystem::remove_all(folder_);
  }

  std::string folder_;
  ScriptedService local_{"local"};
  ScriptedService app_{"app"};
};

TEST_F(RequestsTest, DataMemberInItsTextForm) {
  struct Case {
    const char* body;
    const char* text;
  };
  // The double blank inside the object and the last zero of 12.50 must survive, which shows that
  // the text is taken from the body as it stands and not written out again. Null, an absent member
  // and an empty body all give "" and are still successes.
  for (const Case& c :
       {Case{R"({"data":"ok \"quoted\""})", R"(ok "quoted")"},
        Case{R"({"data": {"b":1,  "a":[true]}})", R"({"b":1,  "a":[true]})"}, Case{R"({"data":12.50})", "12.50"},
        Case{R"({"data":false})", "false"}, Case{R"({"data":null})", ""}, Case{R"({"other":1})", ""}, Case{"", ""}}) {
    // Each turn scripts the same route again, so the loop relies on the newest script being the
    // one that answers.
    local_.script("GET", "/api/v1/remotectl/plugins/stores", Answer::Json(200, c.body));
    const auto reply = PluginReq(nullptr, "voq-1", "GET", "/stores", "");
    EXPECT_EQ(reply.status, 200) << c.body;
    EXPECT_EQ(reply.body, c.text) << c.body;
    EXPECT_FALSE(reply.error) << c.body;
  }
}

TEST_F(RequestsTest, EachHelperUsesItsPrefixAndHeaders) {
  local_.script("PUT", "/api/v1/remotectl/plugins/devicedb", Answer::Json(200, R"({"data":"p"})"));
  local_.script("PUT", "/api/v1/remotectl/commands/voq-export", Answer::Json(202, R"({"data":"r"})"));
  local_.script("GET", "/api/v1/voq/update", Answer::Json(200, R"({"data":"s"})"));
  app_.script("POST", "/api/v1/system/x", Answer::Json(200, R"({"data":"a"})"));

  EXPECT_EQ(PluginReq(nullptr, "", "PUT", "/devicedb", R"({"k":1})").body, "p");
  const auto remote = RemoteReq(nullptr, "PUT", "/commands/voq-export", "{}");
  // A 202 shows that the status is passed on as received, not flattened to 200.
  EXPECT_EQ(remote.status, 202);
  EXPECT_EQ(remote.body, "r");
  EXPECT_EQ(Req(nullptr, "GET", "/voq/update?check=true&patches=false", "").body, "s");
  EXPECT_EQ(HTTPRequest(nullptr, "POST", "/system/x", "[1]").body, "a");

  // The calls above ran one after the other, so the indexes follow their order: 0 is PluginReq, 1
  // RemoteReq, 2 Req. HTTPRequest went to app_ and is not counted here.
  const auto seen = local_.requests();
  ASSERT_EQ(seen.size(), 3u);
  // An empty connection id still goes out as the header, with an empty value.
  ASSERT_NE(std::find_if(seen[0].headers.begin(), seen[0].headers.end(),
                         [](const auto& header) { return header.first == "connectionid"; }),
            seen[0].headers.end());
  // header() answers "" for a header that was not sent as well, as the checks on seen[1] show, so
  // this line alone could not prove presence; the search above does.
  EXPECT_EQ(seen[0].header("connectionid"), "");
  EXPECT_EQ(seen[0].body, R"({"k":1})");
  EXPECT_EQ(seen[1].header("connectionid"), "");
  // The route was scripted without a query, yet the recorded target keeps it, so the path argument
  // may carry one.
  EXPECT_EQ(seen[2].target, "/api/v1/voq/update?check=true&patches=false");
  for (const auto& request : seen) {
    EXPECT_EQ(request.header("Content-Type"), "application/json") << request.target;
    // The API token belongs to HTTPRequest alone; Local adds no Authorization header.
    EXPECT_EQ(request.header("Authorization"), "") << request.target;
    EXPECT_EQ(request.header("Connection"), "close") << request.target;
  }
  const auto platform = app_.requests();
  ASSERT_EQ(platform.size(), 1u);
  // Two blanks: one from "Bearer " and one from the front of the token " t0k ". The blank at its
  // end is gone.
  EXPECT_EQ(platform[0].header("Authorization"), "Bearer  t0k");
  EXPECT_EQ(platform[0].header("Content-Type"), "application/json");
  EXPECT_EQ(platform[0].body, "[1]");
}

TEST_F(RequestsTest, FailuresGiveTheStatusBodyAndError) {
  local_.script("GET", "/api/v1/remotectl/x", Answer::Json(400, R"({"error":{"code":400,"message":"bad"}})"));
  auto reply = RemoteReq(nullptr, "GET", "/x", "");
  EXPECT_EQ(reply.status, 400);
  // An error reply keeps the whole body; "data" is looked up only for a 2xx status.
  EXPECT_EQ(reply.body, R"({"error":{"code":400,"message":"bad"}})");
  ASSERT_TRUE(reply.error);
  EXPECT_EQ(reply.error->message(), R"(code:400, msg:{"error":{"code":400,"message":"bad"}})");

  app_.script("GET", "/api/v1/y", Answer::Text(503, "down"));
  reply = HTTPRequest(nullptr, "GET", "/y", "");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, "down");
  ASSERT_TRUE(reply.error);
  EXPECT_EQ(reply.error->message(), "code:503, msg:down");

  // The worker is not running: every local request gives 400 and the dial error.
  local_.stop();
  // Each of the three gets its 400 from the first check in Finish, not from a server, which is why
  // the body is empty here, unlike the scripted 400 above.
  for (const auto& failed : {PluginReq(nullptr, "voq-1", "GET", "/x", ""), RemoteReq(nullptr, "GET", "/x", ""),
                             Req(nullptr, "GET", "/x", "")}) {
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(failed.body, "");
    ASSERT_TRUE(failed.error);
    // Only the start of the URL is looked for, so the test does not depend on how the rest of the
    // dial error is worded.
    EXPECT_NE(failed.error->message().find("http://unix/api/v1/"), std::string::npos) << failed.error->message();
  }
}

TEST_F(RequestsTest, EndingTheCallersContextEndsTheRequest) {
  local_.script("PUT", "/api/v1/remotectl/commands/voq-export", Answer{.hang = true});
  const auto ctx = Context::WithCancel(Context::Background());
  // RemoteReq blocks until it has an answer or its context ends, so it runs on another thread
  // while this one cancels.
  auto pending = std::async(std::launch::async, [&] { return RemoteReq(ctx, "PUT", "/commands/voq-export", "{}"); });
  // Cancelling only after the stub has seen the request makes this a test of aborting one in
  // flight, not one refused before it was sent. The 20 seconds are an upper bound, not a delay.
  ASSERT_TRUE(local_.routes().wait_for_requests(1, 20s));
  ctx->cancel();
  const auto reply = pending.get();
  EXPECT_EQ(reply.status, 400);
  EXPECT_TRUE(reply.error);
  // Lets the hanging answer go before TearDown stops the service.
  local_.routes().release();
}

TEST_F(RequestsTest, TwinSettingIsWrittenWithTheGivenConnectionAndFlag) {
  local_.script("PUT", "/api/v1/remotectl/plugins/devicedb", Answer::Json(200, R"({"data":{}})"));
  plugin::devicedb::Setting setting;
  // The id and the flag differ from the arguments passed below, so the body shows which of them
  // wins. SkipFirstComplete has no argument and must come through from the setting itself.
  setting.ConnectionID = "other";
  setting.Enable = true;
  setting.SkipFirstComplete = true;
  ASSERT_TRUE(UpdateTwinSetting(nullptr, "voq-1", setting, false));
  auto seen = local_.routes().requests("PUT", "/api/v1/remotectl/plugins/devicedb");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("connectionid"), "voq-1");
  const auto body = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(body["connectionID"], "voq-1");
  EXPECT_EQ(body["enable"], false);
  EXPECT_EQ(body["SkipFirstComplete"], true);

  local_.script("PUT", "/api/v1/remotectl/plugins/devicedb",
                Answer::Json(400, R"({"error":{"code":400,"message":"invalid payload"}})"));
  const auto refused = UpdateTwinSetting(nullptr, "voq-1", setting, true);
  ASSERT_FALSE(refused);
  // The texts nest: Finish makes "code:400, msg:" plus the body, and UpdateTwinSetting puts its
  // own prefix in front.
  EXPECT_EQ(refused.error().message(),
            R"(set twin setting failed, error:code:400, msg:{"error":{"code":400,"message":"invalid payload"}})");
}

TEST_F(RequestsTest, TwinSettingIsReadAndDecoded) {
  local_.script("GET", "/api/v1/remotectl/plugins/devicedb",
                Answer::Json(200, R"({"data":{"properties":null,"selections":null,"connectionID":"voq-1",)"
                                  R"("enable":true,"SkipFirstComplete":false}})"));
  // The member "data" is an object here, so DataText hands on its JSON text, which is then
  // decoded. Null properties and selections are accepted.
  auto read = GetProperties(nullptr, "voq-1");
  EXPECT_FALSE(read.error);
  EXPECT_EQ(read.setting.ConnectionID, "voq-1");
  EXPECT_TRUE(read.setting.Enable);
  EXPECT_EQ(local_.requests().back().header("connectionid"), "voq-1");

  // The request itself succeeds with 200, but a string where a boolean belongs fails in decoding,
  // which has an error prefix of its own.
  local_.script("GET", "/api/v1/remotectl/plugins/devicedb", Answer::Json(200, R"({"data":{"enable":"yes"}})"));
  read = GetProperties(nullptr, "voq-1");
  ASSERT_TRUE(read.error);
  EXPECT_TRUE(read.error->message().starts_with("get twin setting, decode messages failed, error:"))
      << read.error->message();

  local_.script("GET", "/api/v1/remotectl/plugins/devicedb",
                Answer::Json(400, R"({"error":{"code":400,"message":"Need input connectionID"}})"));
  read = GetProperties(nullptr, "");
  ASSERT_TRUE(read.error);
  EXPECT_EQ(
      read.error->message(),
      R"(get twin setting failed, error:code:400, msg:{"error":{"code":400,"message":"Need input connectionID"}})");
  // A failed read returns a default setting, so nothing is left of the enabled one read first.
  EXPECT_FALSE(read.setting.Enable);
}

}  // namespace
}  // namespace voq::internal::orvanta
