/*
 * Checks where the API token comes from and how the settings record is built and printed. The
 * token tests run against a fake platform whose authentication service listens on a socket in a
 * temporary directory, and they count the requests that reach it. The record tests need no
 * platform.
 */
#include "internal/util/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "corvane/pkg/orvanta/orvanta.h"
#include "testing/fakeplatform/fake_platform.h"

namespace voq::internal::util {
namespace {

namespace orvanta = corvane::pkg::orvanta;
using testing::fakeplatform::FakePlatform;

// Gives each token test its own fake platform and a clean start. The process id in the directory
// name keeps test processes that run at once apart.
class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("voq-token-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto platform = FakePlatform::Start({.socket_dir = dir_.string(), .core_port = 0, .app_port = 0});
    ASSERT_TRUE(platform) << platform.error().message();
    platform_ = std::move(*platform);
    orvanta::Defaults defaults;
    defaults.auth_socket = platform_->auth_socket();
    scoped_ = std::make_unique<orvanta::ScopedDefaults>(defaults);
    ::unsetenv("IOTEDGE_MODULEID");
    ::unsetenv("SECRET_ACCESS_KEY");
    // The cache belongs to the process, not to the fixture: without this, a token fetched by an
    // earlier test would be returned and no request would be seen.
    ResetAPITokenCacheForTesting();
  }
  void TearDown() override {
    // Undone in reverse order: first the defaults that name the socket, then the platform that
    // serves it, then the directory that holds it.
    scoped_.reset();
    platform_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::size_t auth_requests() { return platform_->auth().routes().requests("POST", "/services/auth").size(); }

  std::filesystem::path dir_;
  std::unique_ptr<FakePlatform> platform_;
  std::unique_ptr<orvanta::ScopedDefaults> scoped_;
};

TEST_F(TokenTest, FetchedOnceFromTheAuthenticationService) {
  platform_->auth().set_token("voqclient", "secret-1");
  EXPECT_EQ(getAPIToken("voqclient"), "secret-1");
  EXPECT_EQ(getAPIToken("voqclient"), "secret-1");
  auto seen = platform_->auth().routes().requests("POST", "/services/auth");
  // Two calls, one request: the second answer came from the cache. The body is compared as text,
  // so even its uneven spacing is pinned.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "{\"name\": \"voqclient\",\"source\":\"preinstall\"}");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
}

// An empty token is never taken for a cached one, so each call here asks the service again: the
// answers 201, 500 and 200 without a token make the three requests counted below.
TEST_F(TokenTest, AnswersThatGiveNoToken) {
  platform_->auth().set_token("voqclient", "secret-2");
  platform_->auth().set_status(201);
  EXPECT_EQ(getAPIToken("voqclient"), "");
  platform_->auth().set_status(500);
  EXPECT_EQ(getAPIToken("voqclient"), "");
  platform_->auth().set_status(200);
  platform_->auth().set_token("voqclient", "");
  EXPECT_EQ(getAPIToken("other-without-token"), "");
  EXPECT_EQ(auth_requests(), 3u);

  // Points the client at a socket that does not exist, so the request itself fails. That path
  // prints a message of its own, which tells it from a bad status.
  orvanta::Defaults missing;
  missing.auth_socket = (dir_ / "absent.sock").string();
  orvanta::ScopedDefaults gone(missing);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(getAPIToken("voqclient"), "");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("get token error2: "), std::string::npos);
}

TEST_F(TokenTest, FromTheEnvironmentWhenAModuleIdIsSet) {
  platform_->auth().set_token("voqclient", "from-service");
  ::setenv("IOTEDGE_MODULEID", "", 1);  // empty counts as unset
  EXPECT_EQ(getAPIToken("voqclient"), "from-service");
  ResetAPITokenCacheForTesting();

  ::setenv("IOTEDGE_MODULEID", "module", 1);
  ::setenv("SECRET_ACCESS_KEY", "from-env", 1);
  // The first half of the test has already made a request, so the count is taken afresh. That it
  // stays equal shows that a set module id keeps the service out of it, even when the key is gone
  // and the token comes back empty.
  const std::size_t before = auth_requests();
  EXPECT_EQ(getAPIToken("voqclient"), "from-env");
  EXPECT_EQ(std::getenv("SECRET_ACCESS_KEY"), nullptr);  // not left for child processes
  EXPECT_EQ(getAPIToken("voqclient"), "");               // unset now, and nothing cached
  EXPECT_EQ(auth_requests(), before);
  ::unsetenv("IOTEDGE_MODULEID");
}

TEST(CloudSetting, JsonFormHasNoTokenAndCommandsMatchExactly) {
  CloudSetting setting = DefaultCloudSetting(false, "very-secret-token");
  const std::string text = setting.ToJSON().dump(2);
  EXPECT_EQ(text.find("very-secret-token"), std::string::npos);
  // The whole text is compared, so a renamed, moved or added field fails here, as does an empty
  // list that stops printing as null.
  EXPECT_EQ(text,
            R"({
  "app": {
    "name": "voqclient"
  },
  "storeAndForward": {
    "bufferSizeBytes": 0,
    "drainFreq": 0,
    "rootDiskProtectMB": 0
  },
  "voq": {
    "clientName": "ovx-inside",
    "edition": "1.2"
  },
  "unixSock": "/run/ovx/voqclient/connMgmt.sock",
  "remoteCtrlunixSock": "/run/ovx/voqclient/remotectrl.sock",
  "debug": false,
  "tcpAddr": "",
  "configFolderPath": "/var/orvanta/data/voqclient",
  "debugFilePath": "",
  "apiPrefix": "/api/v1",
  "remoteAPIPrefix": "/api/v1/remotectl",
  "pluginAPIPrefix": "/api/v1/remotectl/plugins",
  "appmanIP": "127.0.0.1:59000",
  "orvantaGatewayMode": false,
  "rsyslogAddr": "",
  "keepAllTwinConf": false,
  "commands": [
    "voq-export",
    "voq-import"
  ],
  "Services": null
})");
  EXPECT_TRUE(setting.IsSupportCommnad("voq-export"));
  EXPECT_FALSE(setting.IsSupportCommnad("VOQ-EXPORT"));
  EXPECT_FALSE(setting.IsSupportCommnad(""));
  EXPECT_TRUE(setting.IsSupportService("anything"));
}

TEST(CloudSetting, SharedRecordIsBuiltOnce) {
  // Installing a record first keeps GetCloudSetting from building one, which would ask for a
  // token. The addresses are compared because equal contents would not prove that the record is
  // shared.
  SetCloudSettingForTesting(DefaultCloudSetting(true, "t"));
  const CloudSetting& first = GetCloudSetting();
  EXPECT_EQ(&first, &GetCloudSetting());
  EXPECT_TRUE(first.Debug);
}

}  // namespace
}  // namespace voq::internal::util
