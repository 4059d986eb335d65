/*
 * Runs the fake cloud against real HTTPS clients. The fixture makes one test PKI for the suite and
 * a fresh cloud for each test, with one account and two projects, and Call sends a request through
 * the TLS front. Further helpers issue client certificates and inspect the ones that come back.
 * The last two tests stand outside the fixture: one starts a cloud whose registration shares the
 * service port, the other runs the separate program as a child process and finds its addresses in
 * its output.
 */
#include "testing/fakecloud/fake_cloud.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/httpclient/client.h"
#include "testing/fakecloud/certificate_issuer.h"
#include "testing/fakecloud/pki.h"
#include "testing/mosquitto/process.h"

namespace voq::testing::fakecloud {
namespace {

namespace fs = std::filesystem;
namespace http = ::voq::internal::httpclient;
using json = nlohmann::json;

// The PKI is held in static pointers because the tests only read its files, while cloud_ is
// replaced for each test. Lists, request logs and handshake counters therefore start empty, which
// the exact counts below depend on.
class FakeCloudTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X's in this buffer, so it needs a writable string and not a literal.
    std::string pattern = (fs::temp_directory_path() / "fakecloud-XXXXXX").string();
    folder_ = new fs::path(::mkdtemp(pattern.data()));
    pki_ = new CloudPKI(MakeCloudPKI(*folder_));
  }
  static void TearDownTestSuite() {
    // The path is still needed here, so folder_ is deleted last.
    fs::remove_all(*folder_);
    delete pki_;
    delete folder_;
  }
  void SetUp() override {
    FakeCloudOptions options = LoopbackOptions(*pki_);
    // A value unlike the default, so the registration test can tell that the option reaches the
    // reply.
    options.iot_endpoint = "iot.example";
    auto started = FakeCloud::Start(options);
    ASSERT_TRUE(started) << started.error().message();
    cloud_ = std::move(*started);
    cloud_->add_account({"me@example.com", "pw", "t0k"});
    // Order matters: this project comes first and so receives devices that have no enrolment.
    cloud_->add_project({.name = "Plant", .id = "p-1", .organization = "Acme"});
    // Its type differs from the default "OVX", which gives the type filter something to leave out.
    cloud_->add_project({.name = "Lab", .id = "p-2", .type = "OTHER"});
  }

  // For requests that must get an answer: a transport failure is recorded as a test failure and an
  // empty Response is returned, so the test goes on. Tests that expect the connection to fail use
  // http::Do directly.
  http::Response Call(const std::string& method, const std::string& path, const std::string& body = "",
                      const std::string& token = "", const fs::path& trust = pki_->root.cert) {
    http::Request request{.method = method,
                          .url = "https://localhost:" + std::to_string(cloud_->https_port()) + path,
                          .headers = {{"Content-Type", "application/json"}},
                          .keep_alive = false,
                          .tls = {.ca_file = trust.string()}};
    // An empty token sends no header at all, which is how the tests reach the 401 for a missing
    // token.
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

// A certificate of the CA given by its files, as an enrolment would issue it.
IssuedCertificate EnrolmentPair(const KeyFiles& ca, const std::string& device_id) {
  // Signs directly, without going through the cloud's API, so enrolments() does not know the
  // device and the project lookup falls back to the first project.
  auto issued = IssueEnrolmentCertificate(device_id, "Acme", "{}", internal::base::ReadFile(ca.cert).value_or(""),
                                          internal::base::ReadFile(ca.key).value_or(""));
  EXPECT_TRUE(issued) << issued.error().message();
  return issued ? *issued : IssuedCertificate{};
}

// Whether the certificate (PEM) carries a signature of the CA's key.
bool SignedBy(const std::string& pem, const fs::path& ca_file) {
  const std::string ca_pem = internal::base::ReadFile(ca_file).value_or("");
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  BIO* ca_in = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
  X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  X509* ca = PEM_read_bio_X509(ca_in, nullptr, nullptr, nullptr);
  // X509_verify checks only the signature against the CA's public key, not dates, names or key
  // usage. Text that does not parse leaves a null pointer and the answer is false.
  const bool ok = cert != nullptr && ca != nullptr && X509_verify(cert, X509_get0_pubkey(ca)) == 1;
  X509_free(cert);
  X509_free(ca);
  BIO_free(in);
  BIO_free(ca_in);
  return ok;
}

// Gives the subject in OpenSSL's one-line form, such as "/CN=SN1", so that a single comparison
// covers attributes, values and order. Bad PEM yields a word that matches no expected subject and
// shows up in the failure message.
std::string SubjectText(const std::string& pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  // The parsed certificate holds its own data, so the input can go before the result is checked.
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

  // The same list with no token: the check comes before any filtering.
  EXPECT_EQ(Call("GET", "/api/v1/projects?type=OVX").status, 401);
  // The service reads only type from this query and ignores the other parameters. Lab is left out
  // because its type is OTHER.
  auto projects = Call("GET", "/api/v1/projects?offset=0&order=createdAt&sort=desc&type=OVX", "", "t0k");
  ASSERT_EQ(projects.status, 200);
  EXPECT_EQ(json::parse(projects.body)["data"], json::parse(R"([{"name":"Plant","projectId":"p-1","type":"OVX"}])"));

  // Deliberately stops after "projectId": so that each request below can add its own id and the
  // closing brace.
  const std::string members = R"({"modelName":"OVX-1200","mac":"0090E80A1B2C","serialNumber":"SN1","projectId":)";
  // An unknown project is refused before anything is signed or stored, so this request appears in
  // the log but not among the enrolments.
  EXPECT_EQ(Call("POST", "/api/v1/projects/enroll", members + R"("p-9"})", "t0k").status, 404);
  auto enrolled = Call("POST", "/api/v1/projects/enroll", members + R"("p-1"})", "t0k");
  ASSERT_EQ(enrolled.status, 200) << enrolled.body;
  const json links = json::parse(enrolled.body)["data"];

  // The links are plain HTTP on the service behind the front.
  auto cert = http::Do({.url = links["enrollCertLink"].get<std::string>()});
  auto key = http::Do({.url = links["enrollPKLink"].get<std::string>()});
  ASSERT_TRUE(cert && key);
  const auto issued = cloud_->enrolments();
  // One entry for two requests, as the 404 left none.
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(cert->body, issued[0].cert_pem);
  EXPECT_EQ(key->body, issued[0].key_pem);
  // OpenSSL prints the attribute's object identifier under its registered short name. Comparing
  // the whole text also fixes the order of the JSON members.
  EXPECT_EQ(SubjectText(cert->body),
            R"(/CN=SN1/O=Acme/personalSignature={"model_name":"OVX-1200","mac":"0090E80A1B2C","serial_number":"SN1"})");

  const auto logged = cloud_->routes().requests("POST", "/api/v1/projects/enroll");
  // Both attempts are logged, the refused one first, so index 1 is the one that succeeded. Its
  // header shows that the front passes Authorization on.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1].header("Authorization"), "Bearer t0k");
}

TEST_F(FakeCloudTest, ScriptsWinAndAnUntrustedClientIsRefused) {
  // Unscripted, the body "{}" would name no project and get 404, so a 403 can only come from the
  // script.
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
  // No method was given, so the request would have been a GET. The handshake failed before any
  // HTTP was sent, and the service behind the front saw nothing.
  EXPECT_EQ(cloud_->routes().requests("GET", "/api/v1/login").size(), 0u);
}

TEST_F(FakeCloudTest, RegistrationNeedsAnEnrolmentCertificateAndSignsTheDevice) {
  RegistrationService& registration = *cloud_->registration();
  // Goes to the registration's own port and returns the raw result, because here a refused
  // handshake is an expected outcome.
  auto call = [&](const IssuedCertificate& client, const std::string& body) {
    return http::Do(
        {.method = "POST",
         .url = "https://localhost:" + std::to_string(registration.https_port()) + "/api/v1/register",
         .headers = {{"Content-Type", "application/json"}},
         .body = body,
         .keep_alive = false,
         .tls = {.ca_file = pki_->root.cert.string(), .cert_pem = client.cert_pem, .key_pem = client.key_pem}});
  };
  const std::string body = R"({"mac":"0090E80A1B2C","serialNumber":"SN1","modelName":"OVX-1200"})";

  // Without a certificate, or with one of another CA, the handshake fails and nothing is served.
  EXPECT_FALSE(call({}, body));
  EXPECT_FALSE(call(EnrolmentPair(pki_->other_root, "SN1"), body));
  // One failure for each of the two calls above; the wait is needed because the server counts them
  // in its own time.
  EXPECT_TRUE(mosquitto::WaitUntil([&] { return registration.failed_handshakes() == 2; }));
  EXPECT_TRUE(registration.requests().empty());

  const IssuedCertificate enrolment = EnrolmentPair(pki_->enrolment_ca, "SN1");
  auto registered = call(enrolment, body);
  ASSERT_TRUE(registered) << registered.error().message();
  ASSERT_EQ(registered->status, 200) << registered->body;
  const json reply = json::parse(registered->body);
  // The endpoint set in SetUp, handed to the device as its host name.
  EXPECT_EQ(reply["data"]["hostname"], "iot.example");
  EXPECT_EQ(reply["projectName"], "Plant") << "an unknown device belongs to the first project";
  EXPECT_EQ(reply["projectId"], "p-1");
  const auto devices = registration.devices();
  ASSERT_EQ(devices.size(), 1u);
  // The reply must carry the same pair the service recorded.
  EXPECT_EQ(reply["registerCA"]["registerCert"], devices[0].cert_pem);
  EXPECT_EQ(reply["registerCA"]["registerPK"], devices[0].key_pem);
  EXPECT_EQ(SubjectText(devices[0].cert_pem), "/CN=SN1");
  // The client presented a certificate of the enrolment CA, but the one it receives is signed by
  // the device CA.
  EXPECT_TRUE(SignedBy(devices[0].cert_pem, pki_->device_ca.cert));

  // A body without the three texts is refused; the renewal signs a new enrolment pair.
  for (const std::string bad : {"[]", R"({"mac":"m","serialNumber":1,"modelName":"x"})", R"({"mac":"m"})"}) {
    auto refused = call(enrolment, bad);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << bad;
  }
  // From here on the same valid request is answered with an error and a new enrolment pair in
  // place of a device certificate.
  registration.set_reply(RegisterReply::Renew);
  auto renewed = call(enrolment, body);
  ASSERT_TRUE(renewed);
  const json renewal = json::parse(renewed->body);
  EXPECT_EQ(renewal["error"]["code"], 105);
  ASSERT_EQ(registration.renewals().size(), 1u);
  EXPECT_EQ(renewal["newEnrollCA"]["enrollCert"], registration.renewals()[0].cert_pem);
  // A renewal replaces the enrolment certificate, so it is checked against the enrolment CA and
  // not the device CA.
  EXPECT_TRUE(SignedBy(registration.renewals()[0].cert_pem, pki_->enrolment_ca.cert));
  // One registration, three refused bodies and one renewal. The two failed handshakes are not
  // among them, as they never became requests.
  EXPECT_EQ(registration.requests().size(), 5u);
}

// With the registration on the service API's port, a client's certificate decides where it goes:
// an enrolment certificate reaches the registration, no certificate the API, a foreign one nothing.
TEST(FakeCloudSharedPort, AnEnrolmentCertificateReachesTheRegistrationOnTheServicePort) {
  // Outside the fixture there is no shared PKI, so this test makes its own folder and certificates
  // and removes them at the end.
  std::string pattern = (fs::temp_directory_path() / "fakecloud-shared-XXXXXX").string();
  const fs::path folder(::mkdtemp(pattern.data()));
  const CloudPKI pki = MakeCloudPKI(folder);
  FakeCloudOptions options = LoopbackOptions(pki);
  options.register_on_service_port = true;
  auto started = FakeCloud::Start(options);
  ASSERT_TRUE(started) << started.error().message();
  FakeCloud& cloud = **started;
  cloud.add_project({.name = "Plant", .id = "p-1"});
  // Sends the same body to either path, so only the path and the client certificate vary between
  // calls.
  auto call = [&](const std::string& path, const IssuedCertificate& client) {
    return http::Do(
        {.method = "POST",
         .url = "https://localhost:" + std::to_string(cloud.https_port()) + path,
         .headers = {{"Content-Type", "application/json"}},
         .body = R"({"mac":"m","serialNumber":"SN9","modelName":"x"})",
         .keep_alive = false,
         .tls = {.ca_file = pki.root.cert.string(), .cert_pem = client.cert_pem, .key_pem = client.key_pem}});
  };

  auto registered = call("/api/v1/register", EnrolmentPair(pki.enrolment_ca, "SN9"));
  ASSERT_TRUE(registered) << registered.error().message();
  EXPECT_EQ(registered->status, 200) << registered->body;
  EXPECT_EQ(cloud.registration()->devices().size(), 1u);

  // This body has no email or password and the cloud no accounts, so the login itself is refused
  // with 401. What counts is that an answer came and that the API's log shows the request.
  auto login = call("/api/v1/login", {});
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(cloud.routes().requests("POST", "/api/v1/login").size(), 1u);

  // The front turns the certificate down during the handshake, so there is no answer and the
  // device count stays at 1.
  EXPECT_FALSE(call("/api/v1/register", EnrolmentPair(pki.other_root, "SN9")));
  EXPECT_EQ(cloud.registration()->devices().size(), 1u);
  // Ends the services before their certificate files are deleted. The destructor calls stop again
  // when started goes out of scope.
  cloud.stop();
  fs::remove_all(folder);
}

TEST(FakeCloudProgram, MakesItsPkiServesAndLogs) {
  mosquitto::TempDir folder("fakecloud-program");
  const fs::path out = folder.path() / "out.txt";
  const fs::path log = folder.path() / "requests.log";
  // Port 0 lets the system choose a free port, so the test learns the real addresses from the
  // program's output.
  mosquitto::ChildProcess program(
      {FAKECLOUD_BINARY, "--pki", folder.path().string(), "--listen", "127.0.0.1:0", "--account",
       "me@example.com:pw:t0k", "--project", "Plant:p-1", "--log", log.string()},
      out);
  std::string ready;
  // Waits for a whole line: until the newline arrives the JSON may be only partly written.
  ASSERT_TRUE(mosquitto::WaitUntil([&] {
    ready = internal::base::ReadFile(out).value_or("");
    return ready.find('\n') != std::string::npos;
  }));
  // Parsing without exceptions turns bad output into a failed assertion that prints the text.
  const auto addresses = json::parse(ready.substr(0, ready.find('\n')), nullptr, false);
  ASSERT_TRUE(addresses.is_object()) << ready;

  const std::string https = addresses["https"];
  auto login = http::Do({.method = "POST",
                         .url = "https://localhost" + https.substr(https.rfind(':')) + "/api/v1/login",
                         .body = R"({"email":"me@example.com","password":"pw"})",
                         .tls = {.ca_file = addresses["root"].get<std::string>()}});
  ASSERT_TRUE(login) << login.error().message();
  // The token is the third part of the --account argument, which shows how email, password and
  // token are split.
  EXPECT_EQ(json::parse(login->body)["data"]["token"], "t0k");
  EXPECT_NE(internal::base::ReadFile(log).value_or("").find(R"("target":"/api/v1/login")"), std::string::npos);
  ASSERT_TRUE(addresses.contains("register")) << ready;
  // The folder was new, so the program must have created this file itself.
  EXPECT_TRUE(fs::exists(folder.path() / "device-ca.crt"));
  program.Signal(SIGTERM);
  EXPECT_FALSE(program.Running());
}

}  // namespace
}  // namespace voq::testing::fakecloud
