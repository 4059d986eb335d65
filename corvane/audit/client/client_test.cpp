/*
 * Runs the audit client against a fake platform that listens on sockets in a temporary folder. The
 * fixture points the library's defaults at that platform, replaces the client's profile reader and
 * log entry, and records requests and log lines. The tests then compare the posted bytes, the
 * order of rebase and post, and the error texts. Since the replacements are global to the process
 * and refer to the fixture, TearDown has to undo them after every test.
 */
#include "corvane/audit/client/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "corvane/pkg/orvanta/defaults.h"
#include "testing/fakeplatform/fake_platform.h"

namespace voq::corvane::audit::client {
namespace {

using namespace std::chrono_literals;
using testing::fakeplatform::Answer;
using testing::fakeplatform::FakePlatform;
using testing::fakeplatform::LoggedRequest;
namespace orvanta = ::voq::corvane::pkg::orvanta;
namespace web = ::voq::internal::web;

// Gives success a text of its own, so that a comparison with an expected error fails readably when
// the call succeeded.
template <class T>
std::string ErrorOf(const Result<T>& result) {
  return result ? "<no error>" : result.error().message();
}

// Owns the fake platform, the scoped defaults and the recorded output of one test. FIM starts
// switched off; a test switches it on through fim_enabled_.
class AuditClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the six X characters, so it needs a modifiable string
    // and not a literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "audit-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    auto platform = FakePlatform::Start({.socket_dir = folder_, .core_port = 0, .app_port = 0});
    ASSERT_TRUE(platform) << platform.error().message();
    platform_ = std::move(*platform);
    orvanta::Defaults defaults;
    defaults.app_address = platform_->app_address();
    defaults.core_address = platform_->core_address();
    defaults.auth_socket = platform_->auth_socket();
    defaults.audit_socket = platform_->audit_socket();
    scoped_ = std::make_unique<orvanta::ScopedDefaults>(std::move(defaults));

    // The flag is read whenever the hook asks for the profile, so a test can change fim_enabled_
    // between two posts.
    SetProfileReaderForTesting([this] {
      orvanta::Profile profile;
      profile.Security.FIM.Enable = fim_enabled_;
      return profile;
    });
    SetLogEntryForTesting(orvanta::Entry(&logger_).WithField("origin", "auditcli"));
    platform_->auth().set_token("core", "core-token");
    // One timeline of what reaches the platform, across its services.
    for (auto* service : {static_cast<testing::fakeplatform::ScriptedService*>(&platform_->app()),
                          static_cast<testing::fakeplatform::ScriptedService*>(&platform_->audit())}) {
      // The name is copied into the observer because the loop variable is gone by the time
      // requests arrive. Only the app and audit services are observed, so token requests to the
      // auth service do not show up in the timeline.
      service->routes().set_observer([this, name = service->name()](const LoggedRequest& request) {
        std::lock_guard lock(mutex_);
        timeline_.push_back(name + " " + request.method + " " + request.target);
      });
    }
  }
  // Also runs when SetUp stopped at its assertion, hence the check of platform_. The platform is
  // stopped first, while the timeline its observers write to still exists, and the client's
  // replacements are dropped before the fixture they capture is destroyed.
  void TearDown() override {
    if (platform_) platform_->stop();
    SetProfileReaderForTesting({});
    SetLogEntryForTesting(std::nullopt);
    scoped_.reset();
    std::filesystem::remove_all(folder_);
  }

  std::vector<std::string> Timeline() {
    std::lock_guard lock(mutex_);
    return timeline_;
  }
  // Clears the fixture's own records only. The platform keeps its list of entries, so counts taken
  // from it cover the whole test.
  void Forget() {
    std::lock_guard lock(mutex_);
    timeline_.clear();
    lines_.clear();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  std::string folder_;
  std::unique_ptr<FakePlatform> platform_;
  std::unique_ptr<orvanta::ScopedDefaults> scoped_;
  bool fim_enabled_ = false;
  // Guards timeline_ and lines_, which are filled from callbacks and read through the copying
  // getters.
  std::mutex mutex_;
  std::vector<std::string> timeline_;
  std::vector<std::string> lines_;
  // Declared last, so it is destroyed first, before the mutex and the list that its sink uses. The
  // sink cuts the trailing newline so that expected lines can be written without it.
  orvanta::LibLogger logger_{false, [this](std::string_view line) {
                               std::lock_guard lock(mutex_);
                               if (line.ends_with('\n')) line.remove_suffix(1);
                               lines_.emplace_back(line);
                             }};
};

// Covers three sources: a named service, no request at all, and a request with user headers. The
// detail arrives as a JSON string, so the quotes inside it carry backslashes.
TEST_F(AuditClientTest, AnEntryArrivesByteForByte) {
  ASSERT_TRUE(PostByService("Zelkor VOQ Client", "CI06", {{"serverName", "Zelkor VOQ Service"}}, "Zelkor VOQ Client"));
  const auto posted = platform_->audit().requests();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].method, "POST");
  EXPECT_EQ(posted[0].target, "/audits");
  EXPECT_EQ(posted[0].header("Content-Type"), "application/json");
  EXPECT_EQ(posted[0].body,
            R"({"auditId":"CI06","source":"Zelkor VOQ Client","sourceIp":"","message":"Zelkor VOQ Client connected.",)"
            R"("detail":"{\"serverName\":\"Zelkor VOQ Service\"}"})");
  EXPECT_TRUE(Lines().empty());  // CI06 has no hooks

  // Without arguments the template goes unchanged; without a request the source is "System".
  ASSERT_TRUE(PostByUser(nullptr, "CU01", {}));
  EXPECT_EQ(platform_->audit().entries().back(),
            R"({"auditId":"CU01","source":"System","sourceIp":"","message":"%s configuration changed.","detail":""})");

  // With a request: its user and address; the detail's keys sorted, its text escaped like the rest.
  web::Request request;
  request.headers = {{"X-Auth-Username", "operator"}, {"X-Real-IP", "10.1.2.3"}};
  const web::Call call(std::move(request), nullptr, nullptr);
  ASSERT_TRUE(PostByUser(call, "CM01", {{"z", 1}, {"a", "<b>"}}, "reboot"));
  EXPECT_EQ(platform_->audit().entries().back(),
            R"({"auditId":"CM01","source":"operator","sourceIp":"10.1.2.3","message":"Service received command )"
            R"(reboot","detail":"{\"a\":\"\\u003cb\\u003e\",\"z\":1}"})");
}

// Takes the hook through four cases: FIM off, FIM on for both hooked ids, an id without hooks, and
// a rebase that fails. The timeline shows the order across the two services.
TEST_F(AuditClientTest, TheFimRebaseGoesFirstWhenTheProfileAsksForIt) {
  platform_->app().script("PUT", "/api/v1/system/fim", Answer::Json(200, "{}"));
  // Off: the hook runs and does nothing.
  ASSERT_TRUE(PostByService("Zelkor VOQ Client", "CU01", {}, "Zelkor VOQ Client"));
  // With FIM off the hook returns before it contacts the platform, yet it still counts as a
  // success and logs both lines.
  EXPECT_EQ(Timeline(), (std::vector<std::string>{"audit POST /audits"}));
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "level=info msg=\"audit:(CU01)Zelkor VOQ Client configuration changed. hook start\" "
                         "origin=auditcli",
                         "level=info msg=\"audit:(CU01)Zelkor VOQ Client configuration changed. hook success\" "
                         "origin=auditcli"}));

  fim_enabled_ = true;
  for (const char* id : {"CU01", "MA04"}) {
    Forget();
    ASSERT_TRUE(PostByService("Zelkor VOQ Client", id, {}, "Zelkor VOQ Client")) << id;
    EXPECT_EQ(Timeline(), (std::vector<std::string>{"app PUT /api/v1/system/fim?action=rebase", "audit POST /audits"}))
        << id;
  }
  // This is the token that SetUp gave the auth service for "core", which shows that the hook
  // fetched it and passed it on.
  EXPECT_EQ(platform_->app().requests().back().header("Authorization"), "Bearer core-token");
  Forget();
  ASSERT_TRUE(PostByService("Zelkor VOQ Client", "CI07", {}, "Zelkor VOQ Client"));
  EXPECT_EQ(Timeline(), (std::vector<std::string>{"audit POST /audits"}));

  // A failed rebase is logged and the entry still goes.
  platform_->app().script("PUT", "/api/v1/system/fim", Answer::Json(500, "fim busy"));
  Forget();
  ASSERT_TRUE(PostByService("Zelkor VOQ Client", "CU01", {}, "Zelkor VOQ Client"));
  // The start line and the failure line; no success line follows a failed hook.
  ASSERT_EQ(Lines().size(), 2u);
  EXPECT_EQ(Lines()[1], "level=error msg=\"audit:CU01 hook failed. (error: fim busy)\" origin=auditcli");
  // One entry for each post since the test began: CU01 with FIM off, CU01 and MA04 with it on,
  // CI07, and CU01 with the failing rebase.
  EXPECT_EQ(platform_->audit().entries().size(), 5u);
}

// CI06 has no hooks, so the errors here come from the post itself and the log stays empty. Even
// 201 has to be reported as a failure.
TEST_F(AuditClientTest, FailuresAreReturned) {
  platform_->audit().set_status(201);
  EXPECT_EQ(ErrorOf(PostByService("s", "CI06", {}, "s")), "client do request failed.(return code:201)");
  platform_->audit().set_status(500);
  EXPECT_EQ(ErrorOf(PostByService("s", "CI06", {}, "s")), "client do request failed.(return code:500)");

  // An id outside the catalogue runs no hook and posts nothing.
  const auto before = platform_->audit().entries().size();
  EXPECT_EQ(ErrorOf(PostByService("s", "ZZ99", {}, "s")), "audit id is not found");
  EXPECT_EQ(platform_->audit().entries().size(), before);
  EXPECT_TRUE(Lines().empty());

  // Copies the fixture's defaults and changes only the audit socket, to a path where nothing
  // listens. The inner scope ends with the test body, before TearDown resets the outer one.
  orvanta::Defaults defaults = *orvanta::CurrentDefaults();
  defaults.audit_socket = folder_ + "/absent.sock";
  orvanta::ScopedDefaults nowhere(std::move(defaults));
  const std::string failed = ErrorOf(PostByService("s", "CI06", {}, "s"));
  // Only the prefix is compared, since the rest is the transport's own wording.
  EXPECT_TRUE(failed.starts_with("client do request failed.(error:")) << failed;
}

}  // namespace
}  // namespace voq::corvane::audit::client
