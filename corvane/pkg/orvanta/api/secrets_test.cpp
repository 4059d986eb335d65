/*
 * Exercises the secrets client, and FimRebase at the end, against a FakePlatform whose secrets
 * service listens on a Unix socket in a temporary folder. SetUp starts the fake and installs its
 * addresses and socket as the current defaults, which is how the client finds it. Tests look at
 * both sides of a call: the Result or Reply it returns, and the request the fake logged, with
 * uploads taken apart by FormOf. Answers the fake would not give by itself are scripted for a
 * method and path just before the call.
 */
#include "corvane/pkg/orvanta/api/secrets.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "corvane/pkg/orvanta/api/fim.h"
#include "corvane/pkg/orvanta/defaults.h"
#include "testing/fakeplatform/fake_platform.h"
#include "testing/fakeplatform/multipart.h"

namespace voq::corvane::pkg::orvanta::api {
namespace {

using testing::fakeplatform::Answer;
using testing::fakeplatform::FakePlatform;
using testing::fakeplatform::LoggedRequest;
using testing::fakeplatform::ParseMultipartForm;
using Task = ::voq::internal::task::Context;

constexpr const char* kSource = "Zelkor VOQ Client";
constexpr const char* kDisplay = "VOQ device Enroll";

// The error text of a result, or a marker when it succeeded.
template <class T>
std::string ErrorOf(const Result<T>& result) {
  // An error's message can be empty, so a success needs a text of its own to be told apart.
  return result ? "<no error>" : result.error().message();
}

// The form of a logged upload as "name=value" lines, file parts as "name[file name]=content".
std::vector<std::string> FormOf(const LoggedRequest& request) {
  // The Content-Type header holds the boundary between the parts, so the body alone could not be
  // split.
  auto parts = ParseMultipartForm(request.header("Content-Type"), request.body);
  EXPECT_TRUE(parts) << (parts ? "" : parts.error().message());
  std::vector<std::string> fields;
  // EXPECT_TRUE records the failure but goes on, so this return keeps the loop from reading parts
  // that do not exist.
  if (!parts) return fields;
  for (const auto& part : *parts) {
    fields.push_back(part.name + (part.file_name ? "[" + *part.file_name + "]" : "") + "=" + part.data);
  }
  return fields;
}

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "secrets-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, which is why the pattern is a
    // writable string.
    folder_ = ::mkdtemp(pattern.data());
    // Port 0 lets the system pick free ports, so the real addresses are read back from the
    // platform below.
    auto platform = FakePlatform::Start({.socket_dir = folder_, .core_port = 0, .app_port = 0});
    ASSERT_TRUE(platform) << platform.error().message();
    platform_ = std::move(*platform);
    Defaults defaults;
    defaults.core_address = platform_->core_address();
    defaults.app_address = platform_->app_address();
    defaults.sms_socket = platform_->secrets_socket();
    // Held in a member so that the defaults last beyond SetUp, through the test body, until
    // TearDown drops them.
    scoped_ = std::make_unique<ScopedDefaults>(std::move(defaults));
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when platform_ can still be null.
    if (platform_) platform_->stop();
    scoped_.reset();
    std::filesystem::remove_all(folder_);
  }

  testing::fakeplatform::SecretsService& sms() { return platform_->secrets(); }
  std::vector<LoggedRequest> Logged() { return sms().requests(); }

  const ContextPtr context_ = Task::Background();
  std::string folder_;
  std::unique_ptr<FakePlatform> platform_;
  std::unique_ptr<ScopedDefaults> scoped_;
};

TEST_F(SecretsTest, KeysRoundTripWithTheirForms) {
  auto uploaded = SecretsUploadKeyByName(context_, OriginType::originCore, kSource, kDisplay, "enroll.key", "KEY-1");
  ASSERT_TRUE(uploaded) << uploaded.error().message();
  EXPECT_EQ(uploaded->Name, "enroll.key");
  EXPECT_FALSE(uploaded->UUID.empty());
  // Copies the request, because the vector that Logged returns is gone at the end of the statement
  // and a reference into it would dangle.
  auto post = Logged().back();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/secrets/keys");
  EXPECT_EQ(FormOf(post), (std::vector<std::string>{"sourceName=Zelkor VOQ Client", "displayName=VOQ device Enroll",
                                                    "name=enroll.key", "rootCA=false", "file[enroll.key]=KEY-1"}));

  auto updated = SecretsUpdateKeyByName(context_, OriginType::originCore, kSource, kDisplay, "enroll.key",
                                        uploaded->UUID, "KEY-2");
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->UUID, uploaded->UUID);
  auto put = Logged().back();
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/secrets/keys/" + uploaded->UUID);
  EXPECT_EQ(FormOf(put), (std::vector<std::string>{"sourceName=Zelkor VOQ Client", "displayName=VOQ device Enroll",
                                                   "name=enroll.key", "rootCA=false", "file[enroll.key]=KEY-2"}));

  auto keys = SecretsGetAllKeys(context_, OriginType::originCore);
  ASSERT_TRUE(keys) << keys.error().message();
  // One entry, with the id from the upload, shows that the PUT replaced the key instead of adding
  // a second one.
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].UUID, uploaded->UUID);
  EXPECT_EQ((*keys)[0].ID, uploaded->ID);

  // The downloaded key is the whole answer body.
  const Reply key = SecretsGetKeyByID(context_, OriginType::originCore, uploaded->UUID);
  EXPECT_FALSE(key.error);
  EXPECT_EQ(key.status, 200);
  EXPECT_EQ(key.body, "KEY-2");
  EXPECT_EQ(Logged().back().target, "/secrets/keys/" + uploaded->UUID + "?download=true");

  ASSERT_TRUE(SecretsDeleteKeyByID(context_, OriginType::originCore, kSource, kDisplay, uploaded->UUID));
  // Unlike in the form, where the names appear with plain spaces, the query has each space as %20.
  EXPECT_EQ(Logged().back().target,
            "/secrets/keys/" + uploaded->UUID + "?sourceName=Zelkor%20VOQ%20Client&displayName=VOQ%20device%20Enroll");
  EXPECT_TRUE(sms().keys().empty());
  // A second delete of the same id reaches the service's 404 and its whole body.
  auto again = SecretsDeleteKeyByID(context_, OriginType::originCore, kSource, kDisplay, uploaded->UUID);
  ASSERT_FALSE(again);
  EXPECT_EQ(ErrorOf(again), R"({"error":{"code":404,"message":"secret not found"}})");
}

TEST_F(SecretsTest, CertificatesRoundTripWithTheRootMark) {
  auto ca = SecretsUploadCertByName(context_, OriginType::originCore, kSource, kDisplay, "root.crt", true, "CA-PEM");
  ASSERT_TRUE(ca) << ca.error().message();
  EXPECT_EQ(FormOf(Logged().back()),
            (std::vector<std::string>{"sourceName=Zelkor VOQ Client", "displayName=VOQ device Enroll", "name=root.crt",
                                      "rootCA=true", "file[root.crt]=CA-PEM"}));
  auto updated = SecretsUpdateCertByName(context_, OriginType::originCore, kSource, kDisplay, "root.crt", ca->UUID,
                                         false, "CA-PEM-2");
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->UUID, ca->UUID);
  EXPECT_EQ(updated->Status, "valid");
  EXPECT_EQ(Logged().back().target, "/secrets/certificates/" + ca->UUID);
  // The fields keep the order of the form, so index 3 is rootCA, after sourceName, displayName and
  // name. It is false although the upload sent true: each call sends its own argument.
  EXPECT_EQ(FormOf(Logged().back())[3], "rootCA=false");

  auto listed = SecretsGetAllCerts(context_, OriginType::originCore);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Name, "root.crt");

  auto content = SecretsGetCertByID(context_, OriginType::originCore, ca->UUID);
  ASSERT_TRUE(content) << content.error().message();
  // The text of the update, not of the upload, so the PUT changed the stored content under the
  // same id.
  EXPECT_EQ(*content, "CA-PEM-2");
  ASSERT_TRUE(SecretsDeleteCertByID(context_, OriginType::originCore, kSource, kDisplay, ca->UUID));
  EXPECT_TRUE(sms().certificates().empty());
}

TEST_F(SecretsTest, OnlyTheCoreOriginIsServed) {
  // The value 9 has no named origin here; it shows that whatever is not the core is refused, not
  // just a list of known origins.
  for (const OriginType origin : {OriginType::originApp, OriginType::originInternal, static_cast<OriginType>(9)}) {
    const std::vector<std::string> errors = {
        ErrorOf(SecretsGetAllKeys(context_, origin)),
        ErrorOf(SecretsGetAllCerts(context_, origin)),
        ErrorOf(SecretsGetCertByID(context_, origin, "x")),
        ErrorOf(SecretsUploadKeyByName(context_, origin, kSource, kDisplay, "k", "K")),
        ErrorOf(SecretsUpdateKeyByName(context_, origin, kSource, kDisplay, "k", "x", "K")),
        ErrorOf(SecretsUploadCertByName(context_, origin, kSource, kDisplay, "c", false, "C")),
        ErrorOf(SecretsUpdateCertByName(context_, origin, kSource, kDisplay, "c", "x", true, "C")),
        ErrorOf(SecretsDeleteKeyByID(context_, origin, kSource, kDisplay, "x")),
        ErrorOf(SecretsDeleteCertByID(context_, origin, kSource, kDisplay, "x")),
    };
    for (const auto& error : errors) EXPECT_EQ(error, "this api requires core privileges");
    // Checked apart from the others because it returns a Reply, which ErrorOf does not take.
    const Reply key = SecretsGetKeyByID(context_, origin, "x");
    EXPECT_EQ(key.status, 400);
    ASSERT_TRUE(key.error);
    EXPECT_EQ(key.error->message(), "this api requires core privileges");
  }
  // Three origins times ten operations make thirty calls, and none reached the service: the
  // refusal comes before the sending.
  EXPECT_TRUE(Logged().empty());
}

TEST_F(SecretsTest, AnswersThatDoNotFit) {
  // Accepted by the service, but the answer's list lacks the uploaded name.
  sms().script("POST", "/secrets/certificates",
               Answer::Json(200, R"({"data":[{"id":1,"uuid":"u1","name":"other.crt","status":"valid"}]})"));
  auto missing = SecretsUploadCertByName(context_, OriginType::originCore, kSource, kDisplay, "enroll.crt", false, "C");
  // The scripted list decodes well, so this error comes from the search by name: "other.crt" is
  // not "enroll.crt".
  EXPECT_EQ(ErrorOf(missing), "invalid certs response from sms (not found)");
  // The first entry of the uploaded name wins.
  sms().script("PUT", "/secrets/certificates/u1",
               Answer::Json(200, R"({"data":[{"id":1,"uuid":"a","name":"c"},{"id":2,"uuid":"b","name":"c"}]})"));
  auto first = SecretsUpdateCertByName(context_, OriginType::originCore, kSource, kDisplay, "c", "u1", false, "C");
  ASSERT_TRUE(first);
  // Both entries are named "c" and the first is taken. They have no status member, which is read
  // as empty text and does not fail the answer.
  EXPECT_EQ(first->UUID, "a");

  // Key answers without data use the certificates' words.
  for (const char* body : {R"({"result":{}})", R"({"data":null})", R"({"data":[1]})", R"({"data":{"id":"seven"}})"}) {
    // The bodies fail at different steps: "data" is missing, it is null, it is a list where one
    // object is expected, and its id is text instead of an integer.
    sms().script("POST", "/secrets/keys", Answer::Json(200, body));
    auto key = SecretsUploadKeyByName(context_, OriginType::originCore, kSource, kDisplay, "k", "K");
    EXPECT_EQ(ErrorOf(key), "invalid certs response from sms") << body;
  }

  sms().script("GET", "/secrets/keys", Answer::Json(200, R"({"data":[]})"));
  auto none = SecretsGetAllKeys(context_, OriginType::originCore);
  ASSERT_TRUE(none);
  // An empty list is a valid answer, while the null "data" scripted next is an error.
  EXPECT_TRUE(none->empty());
  sms().script("GET", "/secrets/keys", Answer::Json(200, R"({"data":null})"));
  EXPECT_EQ(ErrorOf(SecretsGetAllKeys(context_, OriginType::originCore)), "invalid keys response from sms");
  // A single object in place of a list fails, even though the object itself would decode as an
  // entry.
  sms().script("GET", "/secrets/certificates", Answer::Json(200, R"({"data":{"id":1}})"));
  EXPECT_EQ(ErrorOf(SecretsGetAllCerts(context_, OriginType::originCore)), "invalid certs response from sms");

  // A download without data.content is an empty certificate.
  sms().script("GET", "/secrets/certificates/u2", Answer::Json(200, R"({"data":{}})"));
  auto empty = SecretsGetCertByID(context_, OriginType::originCore, "u2");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  // Only 200 deletes: a 204 fails with its (empty) body as the text.
  sms().script("DELETE", "/secrets/keys/u3", Answer::Json(204, ""));
  auto deleted = SecretsDeleteKeyByID(context_, OriginType::originCore, kSource, kDisplay, "u3");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), "");  // checked above: it failed

  // The platform's reason of a 400, without its prefix.
  sms().script("POST", "/secrets/keys",
               Answer::Json(400, R"({"error":{"code":400,"message":"invalid input, err: name is taken"}})"));
  // The text after "err: " is what remains of the message; the 404 bodies in these tests have no
  // such part and are kept whole.
  EXPECT_EQ(ErrorOf(SecretsUploadKeyByName(context_, OriginType::originCore, kSource, kDisplay, "k", "K")),
            "name is taken");
  // No script covers this id, so the fake's own 404 answers. The Reply keeps the status and body
  // beside the error, which a Result would drop.
  const Reply refused = SecretsGetKeyByID(context_, OriginType::originCore, "unknown");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, R"({"error":{"code":404,"message":"secret not found"}})");
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->message(), refused.body);
}

TEST_F(SecretsTest, IdsAndNamesStayInTheirPlace) {
  (void)SecretsGetKeyByID(context_, OriginType::originCore, "../certificates");
  // The slash is escaped but the dots stay, since "..%2Fcertificates" is one segment and no step
  // upwards.
  EXPECT_EQ(Logged().back().target, "/secrets/keys/..%2Fcertificates?download=true");
  (void)SecretsDeleteCertByID(context_, OriginType::originCore, "a&displayName=x", "b", "..");
  // An id that is only ".." would be a step upwards, so here the dots are escaped too. The source
  // name's & and = become %26 and %3D, which leaves "b" as the one displayName.
  EXPECT_EQ(Logged().back().target, "/secrets/certificates/%2E%2E?sourceName=a%26displayName%3Dx&displayName=b");
}

TEST_F(SecretsTest, TransportFailuresAndTheFimRebase) {
  // Nothing listens at this path, so connecting fails.
  const std::string absent = folder_ + "/absent.sock";
  const Reply form = smsUnixFormFile(context_, absent, "POST", "/secrets/keys", kSource, kDisplay, "k", false, "K");
  EXPECT_EQ(form.status, 400);
  EXPECT_TRUE(form.error);
  {
    // Starts from a copy of the current defaults so that only the socket differs; the override
    // ends with this block.
    Defaults defaults = *CurrentDefaults();
    defaults.sms_socket = absent;
    ScopedDefaults nowhere(std::move(defaults));
    // The plain request reports 500 where the form above gave 400 for the same absent socket, so
    // the status of a failed connection depends on the way it was sent.
    EXPECT_EQ(SecretsGetKeyByID(context_, OriginType::originCore, "x").status, 500);
    EXPECT_FALSE(SecretsGetAllKeys(context_, OriginType::originCore));
  }

  // The script and the lookup below name the path without its query, while target keeps it.
  // FimRebase passes only "system/fim", so the "/api/v1/" in front is added by Request.
  platform_->app().script("PUT", "/api/v1/system/fim", Answer::Json(200, "{}"));
  // The call works without a context. The app origin sends it to the app's API, which is why the
  // request is looked up there and not at the secrets service.
  const Reply rebased = FimRebase(nullptr, OriginType::originApp, "t0k");
  EXPECT_FALSE(rebased.error);
  auto seen = platform_->app().routes().requests("PUT", "/api/v1/system/fim");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/v1/system/fim?action=rebase");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer t0k");
  EXPECT_EQ(seen[0].body, "");
}

}  // namespace
}  // namespace voq::corvane::pkg::orvanta::api
