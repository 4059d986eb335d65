/*
 * Runs both tag hub calls over HTTP against a started fake platform. It lists with no key, one key
 * and two keys, then publishes once and reads the body back, and last scripts a failure that
 * replaces the normal publish answer.
 */
#include "testing/fakeplatform/tag_hub_routes.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/httpclient/client.h"
#include "testing/fakeplatform/fake_platform.h"

namespace voq::testing::fakeplatform {
namespace {

namespace httpclient = internal::httpclient;

TEST(FakeTagHubRoutes, ListsKeepTagsLikeTheHubAndPublishesAreRecorded) {
  std::string folder = (std::filesystem::temp_directory_path() / "fakeplatform-hub-XXXXXX").string();
  // mkdtemp writes the real name over the X characters in place, so the string must be mutable and
  // the path is usable only after this call.
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  {
    // The inner block ends the platform's life before the folder given for its sockets is removed.
    auto started = FakePlatform::Start({.socket_dir = folder, .core_port = 0, .app_port = 0});
    ASSERT_TRUE(started) << started.error().message();
    auto& platform = **started;
    platform.tag_hub().set_tags(nlohmann::json::parse(R"([{"prvdName":"system","srcName":"cpu","tagName":"load"},
                                                          {"prvdName":"modbus","srcName":"dev1","tagName":"t"}])"));
    const std::string base = "http://" + platform.app_address();
    const auto list = [&](const std::string& query) {
      auto reply = httpclient::Do({.url = base + "/api/v1/tags/list" + query});
      EXPECT_TRUE(reply);
      return nlohmann::json::parse(reply->body);
    };
    EXPECT_EQ(list("")["total"], 2);
    const auto system = list("?provider=SYS");
    EXPECT_EQ(system["count"], 1);
    EXPECT_EQ(system["data"][0]["tagName"], "load");
    // Both tags pass the provider filter here, by "sys" and by "mod". The source "dev" occurs in
    // "dev1" but not in "cpu", so the modbus tag alone is left and stands at index 0.
    EXPECT_EQ(list("?provider=sys,mod&source=dev")["data"][0]["prvdName"], "modbus");

    auto published = httpclient::Do({.method = "POST", .url = base + "/api/v1/tags/publish", .body = R"({"v":1})"});
    ASSERT_TRUE(published);
    EXPECT_EQ(published->status, 200);
    EXPECT_EQ(published->body, "");
    EXPECT_EQ(platform.tag_hub().publishes(), std::vector<std::string>{R"({"v":1})"});

    platform.app().script("POST", TagHubRoutes::kPublishRoute, Answer::Json(500, R"({"message":"down"})"));
    published = httpclient::Do({.method = "POST", .url = base + "/api/v1/tags/publish", .body = "{}"});
    ASSERT_TRUE(published);
    EXPECT_EQ(published->status, 500);
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace voq::testing::fakeplatform
