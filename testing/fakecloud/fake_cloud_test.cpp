#include "testing/fakecloud/fake_cloud.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/httpclient/client.h"
#include "testing/fakecloud/certificate_issuer.h"
#include "testing/fakecloud/pki.h"
#include "testing/mosquitto/process.h"

namespace voq::testing::fakecloud {
namespace {

namespace fs = std::filesystem;
namespace http = ::voq::internal::httpclient;
using json = nlohmann::json;

class FakeCloudTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "fakecloud-XXXXXX").string();
    folder_ = new fs::path(::mkdtemp(pattern.data()));
    pki_ = new CloudPKI(MakeCloudPKI(*folder_));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*folder_);
    delete pki_;
    delete folder_;
  }
  void SetUp() override {
    auto started = FakeCloud::Start({.port = 0,
                                     .cert_file = pki_->server.cert.string(),
                                     .key_file = pki_->server.key.string(),
                                     .enrolment_ca_cert_file = pki_->enrolment_ca.cert.string(),
                                     .enrolment_ca_key_file = pki_->enrolment_ca.key.string()});
    ASSERT_TRUE(started) << started.error().message();
    cloud_ = std::move(*started);
    cloud_->add_account({"me@example.com", "pw", "t0k"});
    cloud_->add_project({.name = "Plant", .id = "p-1", .organization = "Acme"});
    cloud_->add_project({.name = "Lab", .id = "p-2", .type = "OTHER"});
  }

  http::Response Call(const std::string& method, const std::string& path, const std::string& body = "",
                      const std::string& token = "", const fs::path& trust = pki_->root.cert) {
    http::Request request{.method = method,
                          .url = "https://localhost:" + std::to_string(cloud_->https_port()) + path,
                          .headers = {{"Content-Type", "application/json"}},
                          .keep_alive = false,
                          .tls = {.ca_file = trust.string()}};
    if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
    if (!body.empty()) request.body = body;
    auto response = http::Do(request);
    EXPECT_TRUE(response) << response.error().message();
    return response ? *response : http::Response{};
  }

  static inline fs::path* folder_ = nullptr;
  static inline CloudPKI* pki_ = nullptr;
  std::unique_ptr<FakeCloud> cloud_;
};

std::string SubjectText(const std::string& pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (cert == nullptr) return "unparsable";
  char text[1024];
  X509_NAME_oneline(X509_get_subject_name(cert), text, sizeof text);
  X509_free(cert);
  return text;
}

TEST_F(FakeCloudTest, LoginProjectsAndEnrolmentWithItsDownloads) {
  auto refused = Call("POST", "/api/v1/login", R"({"email":"me@example.com","password":"nope"})");
  EXPECT_EQ(refused.status, 401);
  auto login = Call("POST", "/api/v1/login", R"({"email":"me@example.com","password":"pw"})");
  ASSERT_EQ(login.status, 200);
  EXPECT_EQ(json::parse(login.body)["data"]["token"], "t0k");

  EXPECT_EQ(Call("GET", "/api/v1/projects?type=OVX").status, 401);
  auto projects = Call("GET", "/api/v1/projects?offset=0&order=createdAt&sort=desc&type=OVX", "", "t0k");
  ASSERT_EQ(projects.status, 200);
  EXPECT_EQ(json::parse(projects.body)["data"], json::parse(R"([{"name":"Plant","projectId":"p-1","type":"OVX"}])"));

  const std::string members = R"({"modelName":"UC-8220","mac":"0090E80A1B2C","serialNumber":"SN1","projectId":)";
  EXPECT_EQ(Call("POST", "/api/v1/projects/enroll", members + R"("p-9"})", "t0k").status, 404);
  auto enrolled = Call("POST", "/api/v1/projects/enroll", members + R"("p-1"})", "t0k");
  ASSERT_EQ(enrolled.status, 200) << enrolled.body;
  const json links = json::parse(enrolled.body)["data"];

  // The links are plain HTTP on the service behind the front.
  auto cert = http::Do({.url = links["enrollCertLink"].get<std::string>()});
  auto key = http::Do({.url = links["enrollPKLink"].get<std::string>()});
  ASSERT_TRUE(cert && key);
  const auto issued = cloud_->enrolments();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(cert->body, issued[0].cert_pem);
  EXPECT_EQ(key->body, issued[0].key_pem);
  EXPECT_EQ(SubjectText(cert->body),
            R"(/CN=SN1/O=Acme/personalSignature={"model_name":"UC-8220","mac":"0090E80A1B2C","serial_number":"SN1"})");

  const auto logged = cloud_->routes().requests("POST", "/api/v1/projects/enroll");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1].header("Authorization"), "Bearer t0k");
}

TEST_F(FakeCloudTest, ScriptsWinAndAnUntrustedClientIsRefused) {
  cloud_->script("POST", "/api/v1/projects/enroll", Answer::Json(403, R"({"error":{"code":403}})"));
  auto refused = Call("POST", "/api/v1/projects/enroll", "{}", "t0k");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":{"code":403}})");

  // A client that trusts another root never gets an answer.
  auto untrusted = http::Do({.url = "https://localhost:" + std::to_string(cloud_->https_port()) + "/api/v1/login",
                             .tls = {.ca_file = pki_->other_root.cert.string()}});
  EXPECT_FALSE(untrusted);
  // The server notes the failure once the client has already given up.
  EXPECT_TRUE(mosquitto::WaitUntil([&] { return cloud_->failed_handshakes() == 1; }));
  EXPECT_EQ(cloud_->routes().requests("GET", "/api/v1/login").size(), 0u);
}

TEST(FakeCloudProgram, MakesItsPkiServesAndLogs) {
  mosquitto::TempDir folder("fakecloud-program");
  const fs::path out = folder.path() / "out.txt";
  const fs::path log = folder.path() / "requests.log";
  mosquitto::ChildProcess program(
      {FAKECLOUD_BINARY, "--pki", folder.path().string(), "--listen", "127.0.0.1:0", "--account",
       "me@example.com:pw:t0k", "--project", "Plant:p-1", "--log", log.string()},
      out);
  std::string ready;
  ASSERT_TRUE(mosquitto::WaitUntil([&] {
    ready = mosquitto::ReadWholeFile(out);
    return ready.find('\n') != std::string::npos;
  }));
  const auto addresses = json::parse(ready.substr(0, ready.find('\n')), nullptr, false);
  ASSERT_TRUE(addresses.is_object()) << ready;

  const std::string https = addresses["https"];
  auto login = http::Do({.method = "POST",
                         .url = "https://localhost" + https.substr(https.rfind(':')) + "/api/v1/login",
                         .body = R"({"email":"me@example.com","password":"pw"})",
                         .tls = {.ca_file = addresses["root"].get<std::string>()}});
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(json::parse(login->body)["data"]["token"], "t0k");
  EXPECT_NE(mosquitto::ReadWholeFile(log).find(R"("target":"/api/v1/login")"), std::string::npos);
  program.Signal(SIGTERM);
  EXPECT_FALSE(program.Running());
}

}  // namespace
}  // namespace voq::testing::fakecloud
