/*
 * Runs the secrets functions against a fake platform that listens on a socket in a temporary
 * folder. The fixture points the client's defaults at that socket and sends the log to a string
 * stream, so a test can check three things: the returned ids and errors, the entries the fake now
 * holds, and the requests it saw in order. Scripted answers make single requests fail. The tests
 * cover uploads and updates, the stop at the first failure, empty ids, and lookups with downloads
 * and deletions.
 */
#include "internal/orvanta/certmgmt/secrets.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <sstream>

#include "corvane/pkg/orvanta/defaults.h"
#include "internal/orvanta/certmgmt/logger.h"
#include "testing/fakeplatform/fake_platform.h"

namespace voq::internal::orvanta::certmgmt {
namespace {

using ::voq::testing::fakeplatform::Answer;
using ::voq::testing::fakeplatform::FakePlatform;
using ::voq::testing::fakeplatform::SecretsService;
namespace platform = ::voq::corvane::pkg::orvanta;

class SecretsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the unique suffix over the X characters in place, so the pattern has to be a
    // string of its own that can be changed.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "certmgmt-sms-XXXXXX")
            .string();
    folder_ = ::mkdtemp(pattern.data());
    auto started = FakePlatform::Start(
        {.socket_dir = folder_, .core_port = 0, .app_port = 0});
    ASSERT_TRUE(started) << started.error().message();
    platform_ = std::move(*started);
    platform::Defaults defaults;
    // The fake has to be running by now, because its socket path goes into the defaults that the
    // client reads.
    defaults.sms_socket = platform_->secrets_socket();
    scoped_ = std::make_unique<platform::ScopedDefaults>(std::move(defaults));
    log_ = std::make_shared<std::ostringstream>();
    SetLoggerForTesting(util::LogNewWithSink(
        std::make_shared<spdlog::sinks::ostream_sink_mt>(*log_), true));
  }
  void TearDown() override {
    // The captured stream ends with the test; later lines go nowhere.
    SetLoggerForTesting(util::LogNewWithSink(
        std::make_shared<spdlog::sinks::null_sink_mt>(), false));
    // A failed assertion in SetUp leaves the platform null, and TearDown still runs then.
    if (platform_)
      platform_->stop();
    // The defaults go back before the folder is removed, so they no longer name the fake's socket
    // when its folder disappears.
    scoped_.reset();
    std::filesystem::remove_all(folder_);
  }

  SecretsService &sms() { return platform_->secrets(); }
  // The requests to the service as "METHOD target", in order.
  std::vector<std::string> Requests() {
    std::vector<std::string> seen;
    for (const auto &request : sms().requests())
      seen.push_back(request.method + " " + request.target);
    return seen;
  }
  // All three texts are filled, so each step of the import runs; a test clears a text to switch
  // its step off.
  static ImportCertRequest Enrolment() {
    return ImportCertRequest{.Name = "voq_device_x509",
                             .DisplayName = "VOQ device Enroll",
                             .SourceName = "Zelkor VOQ Client",
                             .CertName = "enroll.crt",
                             .Cert = "CERT",
                             .CaName = "root.crt",
                             .Ca = "CA",
                             .KeyName = "enroll.key",
                             .Key = "KEY"};
  }

  std::string folder_;
  std::unique_ptr<FakePlatform> platform_;
  std::unique_ptr<platform::ScopedDefaults> scoped_;
  std::shared_ptr<std::ostringstream> log_;
};

TEST_F(SecretsTest, ImportUploadsNewEntriesAndUpdatesKnownNames) {
  // Only a key: two empty ids, nothing else asked.
  ImportCertRequest only_key = Enrolment();
  only_key.Cert.clear();
  only_key.Ca.clear();
  const auto first = ImportCert(only_key);
  ASSERT_FALSE(first.error) << first.error->message();
  ASSERT_EQ(sms().keys().size(), 1u);
  EXPECT_EQ(first.KeyID, sms().keys()[0].uuid);
  EXPECT_EQ(first.CertID, "");
  EXPECT_EQ(first.CaID, "");
  // The lookup finds no such name, so the list request is followed by an upload. The cleared texts
  // cause no request at all.
  EXPECT_EQ(Requests(), (std::vector<std::string>{"GET /secrets/keys",
                                                  "POST /secrets/keys"}));
  EXPECT_NE(log_->str().find("import new private key to sms"),
            std::string::npos);
  EXPECT_NE(log_->str().find("new sms private key id: " + first.KeyID),
            std::string::npos);

  // The key's name is known now: it is updated by its id, and no second key
  // appears.
  sms().routes().clear_log();
  const auto second = ImportCert(Enrolment());
  ASSERT_FALSE(second.error) << second.error->message();
  EXPECT_EQ(second.KeyID, first.KeyID);
  ASSERT_EQ(sms().keys().size(), 1u);
  EXPECT_EQ(sms().keys()[0].content, "KEY");
  const auto certificates = sms().certificates();
  // The order of the entries follows the order of the import: the device certificate is stored
  // first, the root CA after it.
  ASSERT_EQ(certificates.size(), 2u);
  EXPECT_EQ(second.CertID, certificates[0].uuid);
  EXPECT_FALSE(certificates[0].root_ca);
  EXPECT_EQ(second.CaID, certificates[1].uuid);
  EXPECT_TRUE(certificates[1].root_ca);
  EXPECT_EQ(certificates[1].source_name, "Zelkor VOQ Client");
  EXPECT_EQ(certificates[1].display_name, "VOQ device Enroll");
  // The key is known and goes by PUT, while both certificates are new and go by POST, each after a
  // fresh look at the list.
  EXPECT_EQ(Requests(),
            (std::vector<std::string>{
                "GET /secrets/keys", "PUT /secrets/keys/" + first.KeyID,
                "GET /secrets/certificates", "POST /secrets/certificates",
                "GET /secrets/certificates", "POST /secrets/certificates"}));
}

TEST_F(SecretsTest, TheFirstFailureEndsTheImport) {
  // With the key and the device certificate stored beforehand, their steps are updates in each
  // case; the root CA stays unknown, so its step is an upload.
  const auto key = sms().add_key("enroll.key", "OLD");
  struct Case {
    const char *method, *path, *error;
    std::string key_id, cert_id, ca_id;
    std::size_t requests;
  };
  const auto known_cert = sms().add_certificate("enroll.crt", "OLD");
  for (const Case &c : {
           // The last number counts a list and a write for each step reached: 2 when the key
           // fails, 4 for the certificate, 6 for the CA. A failed PUT still reports the id of its
           // entry, a failed POST reports none.
           Case{"PUT", "/secrets/keys/", "put keys fail, error: disk full",
                key.uuid, "", "", 2},
           Case{"PUT", "/secrets/certificates/",
                "put cert fail, error: disk full", key.uuid, known_cert.uuid,
                "", 4},
           Case{"POST", "/secrets/certificates",
                "post ca fail, error: disk full", key.uuid, known_cert.uuid, "",
                6},
       }) {
    // Removes the failure scripted by the case before; otherwise the refused key update of the
    // first case would also end the later imports early.
    sms().routes().clear_scripts();
    // The two paths with a final slash address one entry and get its id appended; the POST path is
    // used as it stands.
    const std::string path = c.path == std::string("/secrets/keys/")
                                 ? c.path + key.uuid
                             : c.path == std::string("/secrets/certificates/")
                                 ? c.path + known_cert.uuid
                                 : c.path;
    sms().script(
        c.method, path,
        Answer::Json(400, R"({"error":{"code":400,"message":"disk full"}})"));
    sms().routes().clear_log();
    const auto result = ImportCert(Enrolment());
    ASSERT_TRUE(result.error) << c.error;
    EXPECT_EQ(result.error->message(), c.error);
    EXPECT_EQ(result.KeyID, c.key_id) << c.error;
    EXPECT_EQ(result.CertID, c.cert_id) << c.error;
    EXPECT_EQ(result.CaID, c.ca_id) << c.error;
    EXPECT_EQ(Requests().size(), c.requests) << c.error;
  }
  // A key that cannot be uploaded stops before any certificate is looked at.
  sms().routes().clear_scripts();
  sms().script("POST", "/secrets/keys", Answer::Json(500, "down"));
  sms().routes().clear_log();
  ImportCertRequest fresh = Enrolment();
  // A name that the fake does not hold turns the key step into an upload, which the scripted
  // answer then refuses.
  fresh.KeyName = "other.key";
  const auto refused = ImportCert(fresh);
  ASSERT_TRUE(refused.error);
  // The body "down" is not a JSON error object, and its plain text becomes the message.
  EXPECT_EQ(refused.error->message(), "post keys fail, error: down");
  EXPECT_EQ(refused.KeyID, "");
  EXPECT_EQ(Requests(), (std::vector<std::string>{"GET /secrets/keys",
                                                  "POST /secrets/keys"}));
}

TEST_F(SecretsTest, EmptyIdsFailWithoutAskingTheService) {
  // Without an id the path names the service's list, whose answer is no certificate.
  sms().add_certificate("enroll.crt", "PEM-1");
  sms().add_key("enroll.key", "KEY-PEM");
  auto certificate = GetCert("");
  auto key = GetKey("");
  ASSERT_FALSE(certificate);
  ASSERT_FALSE(key);
  EXPECT_EQ(certificate.error().message(), kEmptyCertID);
  EXPECT_EQ(key.error().message(), kEmptyKeyID);
  // Both entries exist, so the refusals come from the check of the id and not from an empty
  // service.
  EXPECT_TRUE(sms().requests().empty());
}

TEST_F(SecretsTest, LookupsDownloadsAndDeletes) {
  const auto first = sms().add_certificate("enroll.crt", "PEM-1");
  // A second entry with the same name shows that the lookup returns the first one; the changed
  // case further down shows that names must match exactly.
  sms().add_certificate("enroll.crt", "PEM-2");
  const auto key = sms().add_key("enroll.key", "KEY-PEM", "Zelkor VOQ Client");
  EXPECT_EQ(queryCrtIdFromSMS("enroll.crt"), first.uuid);
  EXPECT_EQ(queryCrtIdFromSMS("Enroll.crt"), "");
  EXPECT_EQ(queryKeyIdFromSMS("enroll.key"), key.uuid);

  EXPECT_EQ(GetCert(first.uuid).value_or("?"), "PEM-1");
  EXPECT_EQ(GetKey(key.uuid).value_or("?"), "KEY-PEM");
  EXPECT_FALSE(GetKey("missing"));
  EXPECT_NE(log_->str().find("the key in the sms does not exist "),
            std::string::npos);
  // The debug line carries the start of the service's JSON answer, which GetKey adds from the body
  // of the failed download.
  EXPECT_NE(
      log_->str().find("failed to download key from sms, message: {\"error\""),
      std::string::npos);
  EXPECT_FALSE(GetCert("missing"));
  EXPECT_NE(log_->str().find("the cert in the sms does not exist "),
            std::string::npos);

  // The entries are still there, but their lists cannot be read, so both lookups answer as if the
  // names were unknown.
  sms().script("GET", "/secrets/keys", Answer::Json(503, "busy"));
  sms().script("GET", "/secrets/certificates", Answer::Json(503, "busy"));
  EXPECT_EQ(queryKeyIdFromSMS("enroll.key"), "");
  EXPECT_EQ(queryCrtIdFromSMS("enroll.crt"), "");
  EXPECT_NE(log_->str().find("failed to get keys from the sms, error: busy"),
            std::string::npos);
  EXPECT_NE(
      log_->str().find("faileed to get certificates from the sms, error: busy"),
      std::string::npos);

  EXPECT_TRUE(
      DeleteKeyByID("Zelkor VOQ Client", "VOQ device Enroll", key.uuid));
  EXPECT_TRUE(sms().keys().empty());
  EXPECT_TRUE(
      DeleteCertByID("Zelkor VOQ Client", "VOQ device Enroll", first.uuid));
  // Deletion goes by id, so the other certificate named "enroll.crt" stays. Deleting the same id
  // again is an error.
  EXPECT_EQ(sms().certificates().size(), 1u);
  EXPECT_FALSE(
      DeleteCertByID("Zelkor VOQ Client", "VOQ device Enroll", first.uuid));
}

} // namespace
} // namespace voq::internal::orvanta::certmgmt
