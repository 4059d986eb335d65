/*
 * Runs the three request calls against a fake platform that has a token service on a socket in a
 * temporary folder and an app API at its own address. Each test scripts answers on the fake, makes
 * its calls, then reads the fake's record of requests to see how often a token was fetched and
 * what was sent. The token cache is process-wide, so the fixture empties it before and after each
 * test; otherwise the fetch counts would depend on the test that ran before.
 */
#include "corvane/pellix/helper/request.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>

#include "corvane/pkg/orvanta/defaults.h"
#include "testing/fakeplatform/fake_platform.h"
#include "testing/support/support.h"

namespace voq::corvane::pellix::helper {
namespace {

namespace fake = voq::testing::fakeplatform;
namespace task = voq::internal::task;
using namespace std::chrono_literals;
using voq::testing::support::Eventually;

class PlatformRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "pellix-request-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable buffer, and
    // it holds the real folder name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    auto platform = fake::FakePlatform::Start({.socket_dir = folder_, .core_port = 0, .app_port = 0});
    ASSERT_TRUE(platform) << platform.error().message();
    platform_ = std::move(*platform);
    platform_->auth().set_token("core", "c0re");
    pkg::orvanta::Defaults defaults;
    defaults.auth_socket = platform_->auth_socket();
    // The socket path is known only once the platform has started, and the defaults must name it
    // before the first call fetches a token.
    scoped_.emplace(defaults);
    ClearCoreTokenCache();
  }
  void TearDown() override {
    // Ends requests still running under ctx_ before the platform they talk to goes away.
    ctx_->cancel();
    platform_.reset();
    scoped_.reset();
    ClearCoreTokenCache();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Each test has a platform of its own, so this counts from the start of the test.
  std::size_t TokenFetches() const { return platform_->auth().routes().requests("POST", "/services/auth").size(); }
  std::string App(const std::string& path) const { return platform_->app_address() + path; }

  std::string folder_;
  std::unique_ptr<fake::FakePlatform> platform_;
  std::optional<pkg::orvanta::ScopedDefaults> scoped_;
  task::ContextPtr ctx_ = task::Context::WithCancel(task::Context::Background());
};

TEST_F(PlatformRequestTest, GetAndPostKeepTheTokenPutFetchesItEachTime) {
  platform_->app().script("GET", "/api/v1/tags/x", fake::Answer::Json(200, R"({"ok":1})"));
  platform_->app().script("POST", "/api/v1/tags/x", fake::Answer::Json(201, "posted"));
  platform_->app().script("PUT", "/api/v1/tags/x", fake::Answer::Json(202, "put"));

  auto got = HttpGet(App("/api/v1/tags/x"), ctx_);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"ok":1})");
  EXPECT_EQ(HttpGet(App("/api/v1/tags/x"), ctx_).status, 200);
  const auto posted = HttpPost(App("/api/v1/tags/x"), R"({"a":1})", ctx_);
  EXPECT_EQ(posted.status, 201);
  EXPECT_EQ(posted.body, "posted");
  EXPECT_EQ(TokenFetches(), 1U);
  EXPECT_EQ(HttpPut(App("/api/v1/tags/x"), "{}", ctx_).body, "put");
  EXPECT_EQ(HttpPut(App("/api/v1/tags/x"), "{}", ctx_).status, 202);
  // The two GETs and the POST shared one fetch and the two PUTs made one each: 1 + 2 = 3. The GET
  // that follows still finds the first token in the cache, so the count stays at 3.
  EXPECT_EQ(TokenFetches(), 3U);
  EXPECT_EQ(HttpGet(App("/api/v1/tags/x"), ctx_).status, 200);
  EXPECT_EQ(TokenFetches(), 3U);

  const auto seen = platform_->app().routes().requests("POST", "/api/v1/tags/x");
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_NE(seen[0].header("Authorization").find("Bearer c0re"), std::string::npos);
}

TEST_F(PlatformRequestTest, AnEmptyTokenIsNotKept) {
  platform_->app().script("GET", "/api/v1/y", fake::Answer::Json(200, "{}"));
  // A failing token service does not fail the request: it goes out with a bare "Bearer" and still
  // gets its 200.
  platform_->auth().set_status(500);
  EXPECT_EQ(HttpGet(App("/api/v1/y"), ctx_).status, 200);
  EXPECT_EQ(platform_->app().routes().requests("GET", "/api/v1/y").back().header("Authorization"), "Bearer");
  platform_->auth().set_status(200);
  EXPECT_EQ(HttpGet(App("/api/v1/y"), ctx_).status, 200);
  EXPECT_EQ(HttpGet(App("/api/v1/y"), ctx_).status, 200);
  // The first GET's failed fetch counts as one, the second GET fetches again and keeps its token,
  // and the third uses the cache.
  EXPECT_EQ(TokenFetches(), 2U);
}

TEST_F(PlatformRequestTest, FailuresAndPeerStatuses) {
  // Relies on nothing listening on port 1 of the loopback address, so that the connection itself
  // fails.
  const auto missing = HttpGet("127.0.0.1:1/api/v1/x", ctx_);
  EXPECT_EQ(missing.status, 400);
  EXPECT_FALSE(missing.body);
  EXPECT_FALSE(HttpPost("127.0.0.1:1/api/v1/x", "{}", ctx_).body);
  const auto put = HttpPut("127.0.0.1:1/api/v1/x", "{}", ctx_);
  EXPECT_EQ(put.status, 400);
  ASSERT_TRUE(put.body);
  EXPECT_NE(put.body->find("127.0.0.1:1"), std::string::npos) << *put.body;

  // A 404 from the peer is a reply, not a failure: its status and body come through unchanged,
  // unlike the 400 without a body above.
  platform_->app().script("GET", "/api/v1/gone", fake::Answer::Json(404, R"({"message":"nope"})"));
  const auto gone = HttpGet(App("/api/v1/gone"), ctx_);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"message":"nope"})");
}

TEST_F(PlatformRequestTest, AStopEndsARequestThePeerHolds) {
  platform_->app().script("GET", "/api/v1/held", fake::Answer{.status = 200, .body = "late", .hang = true});
  // The call blocks until its context ends, so it needs a thread of its own. The cancel waits
  // until the peer has the request; an earlier one could end the call before anything was sent.
  auto get = std::async(std::launch::async, [&] { return HttpGet(App("/api/v1/held"), ctx_); });
  ASSERT_TRUE(platform_->app().routes().wait_for_requests(1, 20s));
  ctx_->cancel();
  ASSERT_EQ(get.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(get.get().status, 400);

  // The token fetch of a request ends with it too.
  platform_->auth().script("POST", "/services/auth", fake::Answer{.status = 200, .body = "{}", .hang = true});
  // ctx_ is already cancelled, so the PUT needs a context that is still live.
  const auto stop = task::Context::WithCancel(task::Context::Background());
  auto put = std::async(std::launch::async, [&] { return HttpPut(App("/api/v1/held"), "{}", stop); });
  // The GET above made the first fetch; the second is the PUT's, which the token service now
  // holds.
  ASSERT_TRUE(Eventually([&] { return TokenFetches() == 2; }));
  stop->cancel();
  ASSERT_EQ(put.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(put.get().status, 400);
  platform_->release_all();
}

}  // namespace
}  // namespace voq::corvane::pellix::helper
