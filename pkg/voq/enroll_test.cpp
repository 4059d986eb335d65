/*
 * Runs the enrolment flows against a fake cloud, platform and secrets service, then checks what
 * each received, what lands in the certificate folder and what the record holds. The fixture
 * registers one account and two projects and points the production target at the fake cloud. A
 * test scripts single replies to force a branch, calls register_, enroll or confEnroll, and reads
 * the request logs. Cases in a loop share one fixture, so logs are cleared between them where
 * requests are counted.
 */
#include "pkg/voq/enroll.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "internal/server/server.h"
#include "pkg/voq/cloud.h"
#include "pkg/voq/cloud_test_fixture.h"
#include "testing/support/support.h"

namespace voq::pkg::voq {
namespace {

namespace fs = std::filesystem;
using internal::task::Context;
using testing::fakeplatform::Answer;

constexpr const char* kEmail = "me@example.com";
constexpr const char* kPassword = "pa$$word";

class EnrollTest : public CloudServiceTest {
 protected:
  void SetUp() override {
    CloudServiceTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function; without this check the lines
    // below would go on to use a fake cloud that may not be there.
    if (HasFatalFailure()) return;
    cloud_->add_account({kEmail, kPassword, "t0k"});
    // The two names differ only in case, which lets the tests show that the match by name is
    // exact.
    cloud_->add_project({.name = "Plant", .id = "p-1", .organization = "Acme"});
    cloud_->add_project({.name = "plant", .id = "p-2"});
    cloud_defaults_ = std::make_unique<ScopedCloudDefaults>(Defaults(RootPEM()));
    record_ = DefaultSetting();
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: the defaults that name the fake cloud's port go before
    // the base fixture is torn down.
    cloud_defaults_.reset();
    CloudServiceTest::TearDown();
  }

  // Production is the fake cloud (trusted through the chain); the test clouds lead nowhere.
  CloudDefaults Defaults(const std::string& chain) const {
    CloudDefaults defaults;
    defaults.ProductionAPIHost = "localhost:" + std::to_string(cloud_->https_port());
    defaults.ProductionCAChain = chain;
    defaults.StageAPIHost = defaults.DevelopAPIHost = "localhost:1";
    return defaults;
  }

  std::vector<testing::fakeplatform::LoggedRequest> CloudRequests(const char* method, const char* path) const {
    return cloud_->routes().requests(method, path);
  }

  std::unique_ptr<ScopedCloudDefaults> cloud_defaults_;
  // Starts each test as DefaultSetting(); within a test, changes made by one call are seen by the
  // next.
  Setting record_;
  const internal::task::ContextPtr context_ = Context::Background();
};

TEST_F(EnrollTest, ConfEnrollStoresAndImportsThePairAndSwitchesTheConnectionOn) {
  // The "-45" suffix is there to be cut: the enrolment body below must carry "1.2.3".
  platform_->app().script("GET", "/api/v1/apps/voqclient", Answer::Json(200, R"({"data":{"version":"1.2.3-45"}})"));

  ASSERT_TRUE(confEnroll(context_, record_, kEmail, kPassword, "Plant", "OVX")) << log_->str();

  const auto login = CloudRequests("POST", "/api/v1/login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].body, R"({"email":"me@example.com","password":"pa$$word"})");
  const auto projects = CloudRequests("GET", "/api/v1/projects");
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].target, "/api/v1/projects?offset=0&order=createdAt&sort=desc&type=OVX");
  EXPECT_EQ(projects[0].header("Authorization"), "Bearer t0k");
  const auto enrolment = CloudRequests("POST", "/api/v1/projects/enroll");
  ASSERT_EQ(enrolment.size(), 1u);
  EXPECT_EQ(enrolment[0].header("Authorization"), "Bearer t0k");
  EXPECT_EQ(enrolment[0].header("Content-Type"), "application/json");
  // Compared as raw text, not as parsed JSON, so the order of the members counts too. The id p-1
  // shows that "Plant" was chosen and not "plant", and the MAC has no colons.
  EXPECT_EQ(enrolment[0].body,
            R"({"modelName":"OVX-1200","mac":"0090E80A1B2C","serialNumber":"SN0000000042","projectId":"p-1",)"
            R"("voqClientName":"ovx-inside","voqProfileEdition":"1.2","voqClientVersion":"1.2.3",)"
            R"("voqClientOSType":"Linux","voqClientFirmwareVersion":"3.0.0"})");
  // Each platform resource is asked for exactly once, with the API token of the cloud setting and
  // not the login token "t0k" that the cloud requests carry.
  for (const char* path : {"/api/v1/device/general", "/api/v1/device/ethernets/1", "/api/v1/apps/voqclient"}) {
    const auto asked = platform_->app().routes().requests("GET", path);
    ASSERT_EQ(asked.size(), 1u) << path;
    EXPECT_EQ(asked[0].header("Authorization"), "Bearer api-token") << path;
  }

  // The pair: in the folder (the key owner-only), in the secrets service, and in the record.
  const auto issued = cloud_->enrolments();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(ReadInFolder("enroll.crt"), issued[0].cert_pem);
  EXPECT_EQ(ReadInFolder("enroll.key"), issued[0].key_pem);
  EXPECT_EQ(fs::status(InFolder("enroll.crt")).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(InFolder("enroll.key")).permissions(), fs::perms(0600));
  // The exact list also shows that no temporary file stays behind; voq.json comes from saving the
  // record.
  EXPECT_EQ(FolderNames(), (std::vector<std::string>{"enroll.crt", "enroll.key", "voq.json"}));
  ASSERT_EQ(sms().certificates().size(), 1u);
  ASSERT_EQ(sms().keys().size(), 1u);
  EXPECT_EQ(sms().certificates()[0].content, issued[0].cert_pem);
  EXPECT_EQ(sms().keys()[0].content, issued[0].key_pem);
  // The record keeps the ids that the secrets service gave to the pair, not the PEM text.
  EXPECT_EQ(record_.Certificates.CaCertID, sms().certificates()[0].uuid);
  EXPECT_EQ(record_.Certificates.CaPkID, sms().keys()[0].uuid);
  const certificateInfo& info = record_.Certificates.CertificateInfo;
  EXPECT_EQ(info.deviceID, "SN0000000042");
  EXPECT_EQ(info.Org, "Acme");
  EXPECT_EQ(info.MacAddress, "0090E80A1B2C");
  EXPECT_EQ(info.ModelName, "OVX-1200");

  // Read back from disk, because record_ alone would not show that the change to Enable was saved.
  const auto saved = DecodeSetting(ReadInFolder("voq.json"));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->Conn.Enable);
  EXPECT_EQ(saved->ConnStatus.ProjectID, "p-1");
  EXPECT_EQ(saved->ConnStatus.ProjectName, "Plant");
  EXPECT_EQ(saved->Certificates.CaCertID, record_.Certificates.CaCertID);
  EXPECT_EQ(log_->str().find(kPassword), std::string::npos) << "the password is never logged";
  EXPECT_EQ(log_->str().find("t0k"), std::string::npos) << "the token is never logged";
}

TEST_F(EnrollTest, RegisterReadsWhatTheCloudGives) {
  const struct {
    const char* name;
    // An unset reply leaves the fake cloud to answer from its account and projects; a set one is
    // scripted for that path before the call.
    std::optional<Answer> login;
    std::optional<Answer> projects;
    const char* token;
    std::vector<std::string> project_ids;
    const char* authorization;  // of the project request; null when none is sent
    const char* error;
  } cases[] = {
      {"the account's projects of the type", {}, {}, "t0k", {"p-1", "p-2"}, "Bearer t0k", ""},
      {"no data.token", Answer::Json(200, R"({"data":{}})"), {}, "", {}, "Bearer", "get project request failed"},
      {"data null", {}, Answer::Json(200, R"({"data":null})"), "t0k", {}, "Bearer t0k", ""},
      {"no data", {}, Answer::Json(200, R"({"count":0})"), "t0k", {}, "Bearer t0k", ""},
      {"members missing",
       {},
       Answer::Json(200, R"({"data":[{"name":"A"},{"projectId":"B"}]})"),
       "t0k",
       {"", "B"},
       "Bearer t0k",
       ""},
      {"a refused login",
       Answer::Json(401, R"({"error":"no"})"),
       {},
       "",
       {},
       nullptr,
       R"(perform login request failed, err:code:401, msg:{"error":"no"})"},
  };
  for (const auto& c : cases) {
    // Scripts and log outlive a call, so both are cleared to keep one case's replies and requests
    // out of the next.
    cloud_->routes().clear_scripts();
    cloud_->routes().clear_log();
    if (c.login) cloud_->script("POST", "/api/v1/login", *c.login);
    if (c.projects) cloud_->script("GET", "/api/v1/projects", *c.projects);
    const RegisterResult result = register_(context_, record_, kEmail, kPassword, "OVX");
    // After a refused login the token is empty, since loginToVoq returns before it assigns one.
    EXPECT_EQ(result.Token, c.token) << c.name;
    std::vector<std::string> ids;
    for (const auto& project : result.Projects) ids.push_back(project.ID);
    EXPECT_EQ(ids, c.project_ids) << c.name;
    EXPECT_EQ(result.Err ? result.Err->message().substr(0, std::string(c.error).size()) : "", c.error) << c.name;
    const auto asked = CloudRequests("GET", "/api/v1/projects");
    // Null marks the refused login: the first task's failure must end the run before the project
    // list is requested.
    if (c.authorization == nullptr) {
      EXPECT_TRUE(asked.empty()) << c.name;
    } else {
      ASSERT_EQ(asked.size(), 1u) << c.name;
      // With an empty token the header is built as "Bearer " and arrives as "Bearer", without the
      // trailing blank.
      EXPECT_EQ(asked[0].header("Authorization"), c.authorization) << c.name;
    }
  }
}

TEST_F(EnrollTest, ProjectTypeStaysOneQueryValue) {
  (void)register_(context_, record_, kEmail, kPassword, "OVX&sort=asc");
  const auto asked = CloudRequests("GET", "/api/v1/projects");
  ASSERT_EQ(asked.size(), 1u);
  // Left unescaped, the "&" would end the type value and add a second sort parameter; escaped, "&"
  // becomes %26 and "=" becomes %3D.
  EXPECT_EQ(asked[0].target, "/api/v1/projects?offset=0&order=createdAt&sort=desc&type=OVX%26sort%3Dasc");
}

TEST_F(EnrollTest, TargetPicksTheCloud) {
  // Stage and develop lead nowhere in this test; any other value is production.
  const struct {
    const char* target;
    bool reaches;
  } cases[] = {{"prod", true}, {"production", true}, {"", true}, {"stage", false}, {"develop", false}};
  for (const auto& c : cases) {
    // Only the target changes between cases, so the outcome alone tells which host was chosen.
    record_.Conn.JexTarget = c.target;
    const RegisterResult result = register_(context_, record_, kEmail, kPassword, "OVX");
    EXPECT_EQ(!result.Err, c.reaches) << c.target;
  }
}

TEST_F(EnrollTest, VersionIsCutAtTheFirstDash) {
  const struct {
    Answer reply;
    const char* sent;
  } cases[] = {
      {Answer::Json(200, R"({"data":{"version":"1.2.3-45-6"}})"), "1.2.3"},
      {Answer::Json(200, R"({"data":{"version":""},"version":"2.0.0"})"), "2.0.0"},
      {Answer::Json(500, R"({"error":"down"})"), ""},
  };
  for (const auto& c : cases) {
    // Clearing the log makes the count of one below belong to this case alone.
    cloud_->routes().clear_log();
    platform_->app().script("GET", "/api/v1/apps/voqclient", c.reply);
    // Must succeed even when the platform answers 500, since the version is optional for the
    // enrolment.
    ASSERT_TRUE(enroll(context_, record_, "t0k", "p-1", "Plant")) << c.sent;
    const auto sent = CloudRequests("POST", "/api/v1/projects/enroll");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(sent[0].body)["voqClientVersion"], c.sent);
  }
  // Only the last case can write this line, as the first two lookups succeed.
  EXPECT_TRUE(Logged("get version failed:"));
}

TEST_F(EnrollTest, RefusedEnrolmentsFailWithTheCloudsBody) {
  // A project name that matches none (the match is exact) still sends the enrolment.
  auto unknown = confEnroll(context_, record_, kEmail, kPassword, "PLANT", "OVX");
  // "PLANT" equals neither "Plant" nor "plant", so the search ends without a hit and the id stays
  // empty.
  ASSERT_FALSE(unknown);
  // EnrollError has taken off the leading "code:404, msg:", so just the cloud's body is left.
  EXPECT_EQ(unknown.error().message(), R"({"error":{"code":404,"message":"project not found"}})");
  auto sent = CloudRequests("POST", "/api/v1/projects/enroll");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sent[0].body)["projectId"], "");
  // Enable is set in the third task, which a failed second task keeps from running.
  EXPECT_FALSE(record_.Conn.Enable);

  cloud_->script("POST", "/api/v1/projects/enroll", Answer::Json(403, R"({"error":{"code":403,"message":"quota"}})"));
  auto refused = enroll(context_, record_, "t0k", "p-1", "Plant");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), R"({"error":{"code":403,"message":"quota"}})");

  // This fails the first task of enroll, so nothing is posted to the cloud. The platform's error
  // is the bare body "busy", without the "code:" prefix that cloud errors have.
  platform_->app().script("GET", "/api/v1/device/general", Answer::Json(503, "busy"));
  auto no_device = enroll(context_, record_, "t0k", "p-1", "Plant");
  ASSERT_FALSE(no_device);
  EXPECT_EQ(no_device.error().message(), "get system info failed, err:busy");
  EXPECT_TRUE(cloud_->enrolments().empty());
  // Neither a pair, a temporary file nor voq.json: files are written only after the cloud has
  // accepted an enrolment.
  EXPECT_EQ(FolderNames(), std::vector<std::string>{});
}

TEST_F(EnrollTest, FailedDownloadKeepsTheOldPair) {
  // Plain words will do for the old pair, because both cases fail before any import reads it.
  WriteInFolder("enroll.crt", "OLD-CERT");
  WriteInFolder("enroll.key", "OLD-KEY");
  // This path is the working certificate link in the first case and the working key link in the
  // second, so each case has just one broken link.
  cloud_->script("GET", "/static/enroll.crt", Answer::Text(200, "NEW-CERT"));
  const struct {
    const char* cert;
    const char* key;
    const char* error;
  } cases[] = {
      {"/static/enroll.crt", "/static/missing.key", "download key failed, err:code:404"},
      {"/static/missing.crt", "/static/enroll.crt", "download cert failed, err:code:404"},
  };
  for (const auto& c : cases) {
    const nlohmann::json links = {
        {"data", {{"enrollCertLink", cloud_->plain_base() + c.cert}, {"enrollPKLink", cloud_->plain_base() + c.key}}}};
    cloud_->script("POST", "/api/v1/projects/enroll", Answer::Json(200, links.dump()));
    auto outcome = enroll(context_, record_, "t0k", "p-1", "Plant");
    ASSERT_FALSE(outcome) << c.error;
    EXPECT_EQ(outcome.error().message(), c.error);
    // In the first case the new certificate had already arrived in its temporary file; the old one
    // survives because commit is not reached until both downloads succeed.
    EXPECT_EQ(ReadInFolder("enroll.crt"), "OLD-CERT") << c.error;
    EXPECT_EQ(ReadInFolder("enroll.key"), "OLD-KEY") << c.error;
    // Shows that the destructor of PairDownload removed the temporary files and that the record
    // was not saved.
    EXPECT_EQ(FolderNames(), (std::vector<std::string>{"enroll.crt", "enroll.key"})) << c.error;
  }
  EXPECT_TRUE(sms().requests().empty());
}

TEST_F(EnrollTest, FailedImportIsABadRequest) {
  // Only the key upload is scripted to fail. enroll reports this by throwing and not through its
  // Result, hence the try block.
  sms().script("POST", "/secrets/keys", Answer::Json(500, R"({"error":{"message":"full"}})"));
  try {
    (void)enroll(context_, record_, "t0k", "p-1", "Plant");
    FAIL() << "no HttpError";
  } catch (const internal::server::HttpError& error) {
    EXPECT_EQ(error.Code(), 400);
    EXPECT_TRUE(error.Error().starts_with("post keys fail, error: ")) << error.Error();
  }
  // The pair arrived and stays; the record did not take the project.
  EXPECT_EQ(ReadInFolder("enroll.crt"), cloud_->enrolments().at(0).cert_pem);
  // enrollDevice throws before it assigns the project.
  EXPECT_EQ(record_.ConnStatus.ProjectID, "");
}

TEST_F(EnrollTest, ServerFromAnUnknownRootIsRefused) {
  // The system's roots alone, then a chain of another root: neither verifies the fake cloud.
  const std::string other = conf::ReadFile(pki_->other_root.cert.string()).value();
  for (const std::string& chain : {std::string(), other}) {
    // Declared inside the loop so that one override ends before the next begins; it takes the
    // place of the fixture's defaults, which trust the fake cloud.
    ScopedCloudDefaults untrusted(Defaults(chain));
    const RegisterResult result = register_(context_, record_, kEmail, kPassword, "OVX");
    ASSERT_TRUE(result.Err);
    EXPECT_TRUE(result.Err->message().starts_with("perform login request failed, err:")) << result.Err->message();
  }
  // The server notes each failure once the client has already given up.
  EXPECT_TRUE(::voq::testing::support::Eventually([&] { return cloud_->failed_handshakes() == 2; }));
  // The handshake fails before any HTTP is sent, so the login body with the password never reaches
  // the server.
  EXPECT_TRUE(cloud_->requests().empty());
}

TEST_F(EnrollTest, RequestsEndWithTheirContext) {
  // The reply is held back, so the login is still waiting when the context is cancelled.
  cloud_->script("POST", "/api/v1/login", Answer{.status = 200, .body = "{}", .hang = true});
  const auto context = Context::WithCancel(Context::Background());
  // register_ blocks, so it runs on a second thread. Its references stay valid because running is
  // declared after context and the destructor of a std::async future waits for the thread.
  auto running = std::async(std::launch::async, [&] { return register_(context, record_, kEmail, kPassword, "OVX"); });
  // Cancelling only after the request has arrived makes sure that a request in flight is ended,
  // not one that was never sent.
  ASSERT_TRUE(cloud_->routes().wait_for_requests(1, std::chrono::seconds(20)));
  context->cancel();
  const RegisterResult result = running.get();
  ASSERT_TRUE(result.Err);
  // Searched for anywhere in the message, since loginToVoq puts its own prefix before the cause.
  EXPECT_NE(result.Err->message().find("context canceled"), std::string::npos) << result.Err->message();
}

}  // namespace
}  // namespace voq::pkg::voq
