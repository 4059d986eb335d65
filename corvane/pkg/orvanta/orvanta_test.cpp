/*
 * Checks the library's URL building, requests, token fetch, profile, logger and start-up against
 * their promised results. Tests that need a server use a fixture that starts a fake platform and
 * replaces the defaults record, so that library calls reach the fake without being told of it. The
 * other tests work on plain values, or on a temporary folder of their own. As the defaults record
 * is process-wide, each replacement is scoped and ends with its test.
 */
#include "corvane/pkg/orvanta/orvanta.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testing/fakeplatform/fake_platform.h"

namespace voq::corvane::pkg::orvanta {
namespace {

using namespace std::chrono_literals;
using testing::fakeplatform::Answer;
using testing::fakeplatform::FakePlatform;

// A fresh folder for one test, removed with its contents when the object goes.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a mutable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "orvanta-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The fake platform on free ports and a temporary socket folder, with the library pointed at it.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto platform = FakePlatform::Start({.socket_dir = folder_.path(), .core_port = 0, .app_port = 0});
    // A failure here ends SetUp before the defaults are replaced, and the test body does not run.
    ASSERT_TRUE(platform) << platform.error().message();
    platform_ = std::move(*platform);
    // Starts from the built-in values, so places not set below, such as the profile path, still
    // name the real platform's.
    Defaults defaults;
    defaults.core_address = platform_->core_address();
    defaults.app_address = platform_->app_address();
    defaults.auth_socket = platform_->auth_socket();
    scoped_ = std::make_unique<ScopedDefaults>(std::move(defaults));
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when there is no platform to stop.
    if (platform_) platform_->stop();
    scoped_.reset();
  }

  // Declared first and so destroyed last: the folder with the sockets outlives the platform that
  // uses them.
  TempFolder folder_;
  std::unique_ptr<FakePlatform> platform_;
  std::unique_ptr<ScopedDefaults> scoped_;
};

// The second piece picks the separator for the whole join. If it starts with a slash, the pieces
// are simply put together; otherwise a slash goes between all of them.
TEST(PathJoin, JoinsOnTheSecondPieceOnly) {
  EXPECT_EQ(PathJoin({"http://h/api/v1", "system/update?scan=true"}), "http://h/api/v1/system/update?scan=true");
  EXPECT_EQ(PathJoin({"http://h/api/v1", "/apps/voqclient"}), "http://h/api/v1/apps/voqclient");
  // "/b" starts with a slash, so nothing is put before "c" either.
  EXPECT_EQ(PathJoin({"a", "/b", "c"}), "a/bc");
  // "b" has no slash, so one is added before "/c" too, which doubles it.
  EXPECT_EQ(PathJoin({"a", "b", "/c"}), "a/b//c");
  EXPECT_EQ(PathJoin({"a"}), "a");
  EXPECT_EQ(PathJoin({}), "");
  // No fixture here, so these addresses come from the built-in defaults record.
  EXPECT_EQ(BaseURL(OriginType::originApp), "http://127.0.0.1:59000/api/v1");
  EXPECT_EQ(BaseURL(OriginType::originCore), "http://127.0.0.1:8082/api/v1");
  EXPECT_EQ(BaseURL(OriginType::originInternal), "http://127.0.0.1:8082/api");
  // A value outside the enum gives an empty base rather than a failure.
  EXPECT_EQ(BaseURL(static_cast<OriginType>(42)), "");
}

// For a 400 the message member is dug out and the text up to "err: " dropped; a body that does not
// fit that shape comes back whole.
TEST(GetErrorMessage, ReadsTheReasonOfA400Only) {
  const std::string reason = R"({"error":{"code":400,"message":"invalid input, err: name is required"}})";
  EXPECT_EQ(GetErrorMessage(400, reason), "name is required");
  // The same body under another status is returned untouched.
  EXPECT_EQ(GetErrorMessage(404, reason), reason);
  EXPECT_EQ(GetErrorMessage(400, R"({"error":{"message":"plain"}})"), "plain");
  // A message that is not a string is given as its JSON text.
  EXPECT_EQ(GetErrorMessage(400, R"({"error":{"message":7}})"), "7");
  EXPECT_EQ(GetErrorMessage(400, R"({"message":"no error member"})"), R"({"message":"no error member"})");
  EXPECT_EQ(GetErrorMessage(400, "not json"), "not json");
  EXPECT_EQ(GetErrorMessage(500, ""), "");
}

// Both 200 and 201 count as success. Other statuses here give an error, while status and body are
// still handed back as received.
TEST_F(PlatformTest, RequestOutcomes) {
  auto& app = platform_->app();
  app.script("GET", "/api/v1/ok", Answer::Json(200, R"({"data":1})"));
  app.script("POST", "/api/v1/made", Answer::Json(201, R"({"id":"x"})"));
  app.script("PUT", "/api/v1/bad", Answer::Json(400, R"({"error":{"message":"invalid input, err: bad name"}})"));
  // Same body as the 400 above, to show that the status decides whether the reason is extracted.
  app.script("PUT", "/api/v1/gone", Answer::Json(404, R"({"error":{"message":"invalid input, err: bad name"}})"));
  struct Case {
    std::string method, path;
    int status;
    std::string body, error;  // error empty: none
  };
  const Case cases[] = {
      {"GET", "ok", 200, R"({"data":1})", ""},
      {"POST", "/made", 201, R"({"id":"x"})", ""},
      {"PUT", "bad", 400, R"({"error":{"message":"invalid input, err: bad name"}})", "bad name"},
      {"PUT", "gone", 404, R"({"error":{"message":"invalid input, err: bad name"}})",
       R"({"error":{"message":"invalid input, err: bad name"}})"},
      {"GET", "unknown", 404, "404 page not found", "404 page not found"},
  };
  // Paths come with and without a leading slash, and both must reach the scripted route.
  for (const auto& c : cases) {
    const auto [status, body, error] = Request(nullptr, OriginType::originApp, "tok", c.method, c.path, "{}");
    EXPECT_EQ(status, c.status) << c.path;
    EXPECT_EQ(body, c.body) << c.path;
    // A missing error is read as empty text, so one comparison covers both outcomes.
    EXPECT_EQ(error ? error->message() : "", c.error) << c.path;
  }
}

TEST_F(PlatformTest, RequestBuildsURLAndHeaders) {
  (void)Request(nullptr, OriginType::originApp, "tok", "GET", "system/update?scan=true", "");
  (void)Request(nullptr, OriginType::originApp, "", "PUT", "/apps/voqclient", R"({"now":true})");
  (void)Request(nullptr, OriginType::originInternal, "", "GET", "x", "");
  const auto app = platform_->app().requests();
  // Three requests were made, but the internal one goes to the core listener, so the app listener
  // saw two.
  ASSERT_EQ(app.size(), 2u);
  EXPECT_EQ(app[0].target, "/api/v1/system/update?scan=true");
  EXPECT_EQ(app[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(app[0].header("Content-Type"), "application/json");
  // The body is empty, yet the JSON content type above is sent all the same.
  EXPECT_EQ(app[0].body, "");
  EXPECT_EQ(app[0].header("Connection"), "close");
  EXPECT_EQ(app[1].target, "/api/v1/apps/voqclient");
  EXPECT_EQ(app[1].body, R"({"now":true})");
  // The empty token still sends the header (the blank after "Bearer" is trimmed on the way).
  EXPECT_TRUE(app[1].header("Authorization").starts_with("Bearer")) << app[1].header("Authorization");
  EXPECT_EQ(app[1].header("Content-Type"), "application/json");
  const auto core = platform_->core().requests();
  ASSERT_EQ(core.size(), 1u);
  // The internal base ends in "/api", without the "v1" of the other two origins.
  EXPECT_EQ(core[0].target, "/api/x");
}

TEST_F(PlatformTest, RequestWithoutAnswer) {
  // The default bound (made short here) ends a request that the platform never answers.
  Defaults short_bound = *CurrentDefaults();
  // The record was copied from the one in force, which keeps the fake's addresses; a fresh one
  // would point back at the fixed places.
  short_bound.request_bound = 300ms;
  // Nested inside the fixture's own replacement. It ends with the test body, before TearDown puts
  // the outer one back, so the order is right.
  const ScopedDefaults scoped(std::move(short_bound));
  platform_->app().script("GET", "/api/v1/slow", Answer{.hang = true});
  Reply reply = Request(nullptr, OriginType::originApp, "", "GET", "slow", "");
  // No answer came, so this 400 is the library's own; the empty body and the error text tell it
  // from a 400 sent by the platform.
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "");
  ASSERT_TRUE(reply.error);
  EXPECT_TRUE(reply.error->message().ends_with("context deadline exceeded")) << reply.error->message();

  // A caller's context is used as it is.
  auto context = ::voq::internal::task::Context::WithCancel(nullptr);
  // Cancelled before the request starts, so the outcome does not depend on timing.
  context->cancel();
  reply = Request(context, OriginType::originApp, "", "GET", "ok", "");
  EXPECT_EQ(reply.status, 400);
  EXPECT_TRUE(reply.error && reply.error->message().ends_with("context canceled"));

  // An origin outside the table, and a request that cannot be built.
  reply = Request(nullptr, static_cast<OriginType>(42), "", "GET", "ok", "");
  EXPECT_EQ(reply.status, 400);
  EXPECT_TRUE(reply.error);
  // A space is not allowed in an HTTP method, so no valid request can be made from this.
  reply = Request(nullptr, OriginType::originApp, "", "BAD METHOD", "ok", "");
  EXPECT_EQ(reply.status, 400);
  EXPECT_TRUE(reply.error);

  platform_->release_all();
  platform_->app().stop();
  // With the listener stopped, the failure has the same form as a timeout: 400, no body, an error.
  reply = Request(nullptr, OriginType::originApp, "", "GET", "ok", "");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "");
  EXPECT_TRUE(reply.error);
}

TEST_F(PlatformTest, UnixHttp) {
  auto context = ::voq::internal::task::Context::Background();
  const std::string socket = platform_->auth_socket();
  platform_->auth().set_token("core", "t1");
  Reply reply = UnixHttp(context, socket, "POST", "/services/auth", R"({"name": "core","source":"preinstall"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"data":{"token":"t1"}})");
  EXPECT_FALSE(reply.error);
  const auto seen = platform_->auth().requests().back();
  EXPECT_EQ(seen.header("Connection"), "close");
  // UnixHttp adds no content type of its own, unlike Request.
  EXPECT_EQ(seen.header("Content-Type"), "");

  reply = UnixHttp(context, socket, "GET", "/secrets/keys?x=1", "");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "404 page not found");
  // The error text is the plain body of the answer.
  EXPECT_EQ(reply.error ? reply.error->message() : "", "404 page not found");
  // The query must arrive as part of the target, not be cut off or escaped.
  EXPECT_EQ(platform_->auth().requests().back().target, "/secrets/keys?x=1");

  reply = UnixHttp(context, folder_.path() + "/none.sock", "GET", "/x", "");
  // A socket that cannot be reached is reported as 500 here, where Request reports 400.
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "");
  EXPECT_TRUE(reply.error);
}

// Failures of any kind tested here come back as an empty token, so callers must check for that.
TEST_F(PlatformTest, GetCoreTokenV2) {
  auto& auth = platform_->auth();
  auth.set_token("core", "core-token");
  EXPECT_EQ(GetCoreTokenV2(), "core-token");
  const auto seen = auth.requests().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/services/auth");
  EXPECT_EQ(seen.body, R"({"name": "core","source":"preinstall"})");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");

  auth.set_status(201);
  // Stricter than Request: a 201 does not count as success.
  EXPECT_EQ(GetCoreTokenV2(), "");
  auth.set_status(200);
  // A good status with no token in the data also gives the empty result.
  auth.script("POST", "/services/auth", Answer::Json(200, R"({"data":{}})"));
  EXPECT_EQ(GetCoreTokenV2(), "");
  // The token in this body must be ignored because of the status.
  auth.script("POST", "/services/auth", Answer::Json(500, R"({"data":{"token":"no"}})"));
  EXPECT_EQ(GetCoreTokenV2(), "");
  auth.routes().clear_scripts();
  EXPECT_EQ(GetCoreTokenV2(), "core-token");  // nothing is cached either way
  auth.stop();
  EXPECT_EQ(GetCoreTokenV2(), "");
  // With nobody on the socket, the error names it (the transport speaks of a port).
  const auto unanswered = PostServiceAuth("core");
  // PostServiceAuth keeps the error that GetCoreTokenV2 reduces to an empty string.
  ASSERT_FALSE(unanswered);
  EXPECT_TRUE(unanswered.error().message().starts_with("the authentication service's socket " +
                                                       platform_->auth_socket() + " does not answer: "))
      << unanswered.error().message();
}

TEST(Profile, LoadsOnceReadableAndParsesSwitches) {
  TempFolder folder;
  const std::string path = folder.path() + "/profile.yaml";
  // The file does not exist yet, so the first Get must report all switches off and remember
  // nothing.
  ProfileLoader loader(path);
  Profile profile = loader.Get();
  EXPECT_FALSE(profile.Security.Openvpn.Enable);

  // The temporary stream closes at the end of the statement, so the text is on disk before Get
  // reads it. Broken YAML must not be remembered either.
  std::ofstream(path) << "security: [broken";
  EXPECT_FALSE(loader.Get().Security.Openvpn.Enable);

  // Mixes flow and block style and adds an unknown key, which must not spoil the rest.
  std::ofstream(path) << "security:\n  openvpn: {enable: true}\n  fim:\n    enable: true\n  unknown: 1\n"
                         "peripherals:\n  serialconsole:\n    enable: true\n    defaultDisable: true\n";
  profile = loader.Get();
  EXPECT_TRUE(profile.Security.Openvpn.Enable);
  EXPECT_TRUE(profile.Security.FIM.Enable);
  EXPECT_FALSE(profile.Security.Zoning.Enable);
  EXPECT_FALSE(profile.Security.EncryptStorage.Enable);
  EXPECT_TRUE(profile.Peripherals.SerialConsole.Enable);
  EXPECT_TRUE(profile.Peripherals.SerialConsole.DefaultDisable);

  // Once loaded, later changes are not seen.
  std::ofstream(path) << "security: {openvpn: {enable: false}}\n";
  EXPECT_TRUE(loader.Get().Security.Openvpn.Enable);

  EXPECT_FALSE(ParseProfile("security: {openvpn: {enable: maybe}}"));
  // A number stands where a mapping is needed, which fails the document.
  EXPECT_FALSE(ParseProfile("security: 5"));
  // An empty document is valid and leaves all switches off.
  EXPECT_TRUE(ParseProfile(""));
  ASSERT_TRUE(ParseProfile("security: {zoning: {enable: true}}"));
  EXPECT_TRUE(ParseProfile("security: {zoning: {enable: true}}")->Security.Zoning.Enable);
}

TEST(Logger, KeyValueLines) {
  EXPECT_EQ(LibLogger::FormatLine("", Level::Info, {{"origin", "auditcli"}}, "posted"),
            "level=info msg=posted origin=auditcli\n");
  // The colons in the time and the space in "x y" force quotes. Fields come out as a, then z,
  // because the map sorts them.
  EXPECT_EQ(LibLogger::FormatLine("2024-01-02T03:04:05Z", Level::Warn, {{"z", "1"}, {"a", "x y"}}, "two words"),
            "time=\"2024-01-02T03:04:05Z\" level=warning msg=\"two words\" a=\"x y\" z=1\n");

  std::vector<std::string> lines;
  LibLogger info(false, [&](std::string_view line) { lines.emplace_back(line); });
  const Entry entry = info.WithField("origin", "core-db");
  entry.Debug("hidden");
  entry.Infof("count %d", 3);
  // Debug lies below the info level, so just the second call reached the sink.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "level=info msg=\"count 3\" origin=core-db\n");

  // Writes into the same vector, so its line lands at index 1.
  LibLogger debug(true, [&](std::string_view line) { lines.emplace_back(line); });
  debug.WithField("origin", "nel3").Debug("shown");
  ASSERT_EQ(lines.size(), 2u);
  // The clock's value is unknown, so the test checks the start and the end of the line but not the
  // time itself.
  EXPECT_TRUE(lines[1].starts_with("time=\"")) << lines[1];
  EXPECT_NE(lines[1].find(" level=debug msg=shown origin=nel3\n"), std::string::npos) << lines[1];
}

TEST(StartUp, DebugModeAndFolders) {
  TempFolder folder;
  Defaults defaults;
  // The marker lies in a folder that Init has yet to make, so it cannot exist before then.
  defaults.debug_marker = folder.path() + "/tmp/.debug";
  // The "var" and "data" parents are not listed, so Init has to make missing parents too.
  defaults.folders = {folder.path() + "/var/orvanta", folder.path() + "/var/orvanta/data/users",
                      folder.path() + "/tmp"};
  // Takes a copy, as the local record is still read further down.
  ScopedDefaults scoped(defaults);
  EXPECT_FALSE(DebugMode());
  // A fixed mask makes the mode check below independent of the caller's. The old one is put back
  // before the first assertion that could leave the test early.
  const mode_t old_mask = ::umask(022);
  Init();
  ::umask(old_mask);
  for (const auto& made : defaults.folders) {
    struct stat status {};
    ASSERT_EQ(::stat(made.c_str(), &status), 0) << made;
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    // The mask drops the file type bits and keeps the permission bits, special ones included.
    EXPECT_EQ(status.st_mode & 07777, 0755u) << made;
  }
  // An empty file is enough, since DebugMode looks at existence and not at content.
  std::ofstream(defaults.debug_marker) << "";
  EXPECT_TRUE(DebugMode());
  std::filesystem::remove(defaults.debug_marker);
  EXPECT_FALSE(DebugMode());
}

}  // namespace
}  // namespace voq::corvane::pkg::orvanta
