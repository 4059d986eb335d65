/*
 * Posts audit events through the qzlog functions to a fake platform running locally and compares
 * what that platform recorded with what was expected. The fixture starts a platform for each test,
 * so the entries a test sees are the ones it posted itself. Tests follow one pattern: post, fetch
 * the newest entry with Last(), check its fields. The detail field arrives as a string holding
 * JSON, so it needs a parse of its own before its keys can be examined.
 */
#include "internal/qzlog/qzlog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/fakeplatform/local_platform.h"

namespace voq::internal::qzlog {
namespace {

using testing::fakeplatform::FakePlatform;
using testing::fakeplatform::LocalPlatform;

class QzlogTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so a test never runs with platform_ still
  // null.
  void SetUp() override {
    auto local = LocalPlatform::Start("qzlog");
    ASSERT_TRUE(local) << local.error().message();
    local_ = std::move(*local);
    platform_ = &local_->platform();
  }

  // Reads the entries afresh on each call, so call it after the post under test; gives a null JSON
  // value when nothing has been recorded.
  nlohmann::json Last() {
    const auto entries = platform_->audit().entries();
    return entries.empty() ? nlohmann::json() : nlohmann::json::parse(entries.back());
  }

  std::unique_ptr<LocalPlatform> local_;
  // Borrowed from local_, which owns the platform; valid only while local_ lives.
  FakePlatform* platform_ = nullptr;
};

TEST_F(QzlogTest, ConnectionStatesChooseTheirEvent) {
  struct Case {
    const char *state, *id, *message;
  };
  // The last two cases pin the fallback: the state is compared exactly, so an empty string and a
  // capitalised "Connected" both end as CI07.
  for (const Case& c :
       {Case{"connected", "CI06", "OpenVPN Client connected."},
        Case{"disconnect", "CI07", "OpenVPN Client disconnected."},
        Case{"connectFailure", "CI08", "OpenVPN Client failed to connect."},
        Case{"", "CI07", "OpenVPN Client disconnected."}, Case{"Connected", "CI07", "OpenVPN Client disconnected."}}) {
    PostAppClientConnectionConnect("OpenVPN Client", "vpn.example.net", c.state);
    const auto entry = Last();
    EXPECT_EQ(entry["auditId"], c.id) << c.state;
    EXPECT_EQ(entry["source"], "OpenVPN Client");
    EXPECT_EQ(entry["sourceIp"], "");
    EXPECT_EQ(entry["message"], c.message);
    EXPECT_EQ(entry["detail"], R"({"serverName":"vpn.example.net"})");
  }
}

TEST_F(QzlogTest, CommandDetailNamesTheErrorOnlyWhenThereIsOne) {
  PostCommandReceive("reboot", R"({"now":true})", "accepted", std::nullopt);
  auto entry = Last();
  EXPECT_EQ(entry["auditId"], "CM01");
  EXPECT_EQ(entry["source"], "Zelkor VOQ Client");
  EXPECT_EQ(entry["message"], "Service received command reboot");
  // Compared as parsed JSON so that key order does not matter; equality of the whole object also
  // proves that errorMessage is absent. The payload remains a string inside the detail.
  EXPECT_EQ(nlohmann::json::parse(entry["detail"].get<std::string>()),
            (nlohmann::json{
                {"commandName", "reboot"}, {"commandPayload", R"({"now":true})"}, {"commandResponse", "accepted"}}));

  PostCommandReceive("checkUpdate", "{}", "code:400, msg:down", Error("code:400, msg:down"));
  entry = Last();
  const auto detail = nlohmann::json::parse(entry["detail"].get<std::string>());
  EXPECT_EQ(detail.size(), 4u);
  EXPECT_EQ(detail["errorMessage"], "code:400, msg:down");

  // A refused post is dropped without a word to the caller.
  platform_->audit().set_status(500);
  PostCommandReceive("reboot", "{}", "accepted", std::nullopt);
  // Three posts, three entries: the fake records the refused one too, so the count shows that it
  // was sent, and sent once.
  EXPECT_EQ(platform_->audit().entries().size(), 3u);
}

TEST_F(QzlogTest, CommandDetailMasksSecretsAndURLQueries) {
  PostCommandReceive(
      "orvanta-api-v1",
      R"({"path":"/users","method":"POST","requestBody":{"name":"op","password":"s3cret","nested":{"apiToken":"t"}}})",
      R"({"data":{"url":"https://bucket.example.com/conf.json?X-Amz-Signature=abc","privateKey":"-----BEGIN"}})",
      Error("failed"));
  const auto detail = nlohmann::json::parse(Last()["detail"].get<std::string>());
  EXPECT_EQ(detail.size(), 4u);
  EXPECT_EQ(detail["commandName"], "orvanta-api-v1");
  // Masking reaches nested objects and keys that merely contain a telling word, such as apiToken,
  // while name and path keep their values.
  EXPECT_EQ(nlohmann::json::parse(detail["commandPayload"].get<std::string>()),
            nlohmann::json::parse(R"({"path":"/users","method":"POST",)"
                                  R"("requestBody":{"name":"op","password":"***","nested":{"apiToken":"***"}}})"));
  EXPECT_EQ(nlohmann::json::parse(detail["commandResponse"].get<std::string>()),
            nlohmann::json::parse(R"({"data":{"url":"https://bucket.example.com/conf.json?***","privateKey":"***"}})"));

  // A reply that is plain text keeps its words; only URL queries in it are masked.
  PostCommandReceive("system-reboot", "", "rebooting, see https://h/x?sig=1 now", std::nullopt);
  const auto plain = nlohmann::json::parse(Last()["detail"].get<std::string>());
  EXPECT_EQ(plain["commandPayload"], "");
  // The mask covers the query only up to the next space: "sig=1" becomes "***" and " now"
  // survives.
  EXPECT_EQ(plain["commandResponse"], "rebooting, see https://h/x?*** now");
}

}  // namespace
}  // namespace voq::internal::qzlog
