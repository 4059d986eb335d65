// The service's HTTP API on the worker's socket (libcurl and the curl program), with the real worker,
// the fake platform, the fake cloud and its registration service, and scripted connections.
#include "pkg/voq/api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "internal/web/test_client.h"
#include "pkg/voq/cert/pem.h"
#include "pkg/voq/service_test_fixture.h"
#include "testing/fakeplatform/device_routes.h"

namespace voq::pkg::voq::testing_service {
namespace {

using internal::web::testing::Reply;
using testing::fakeplatform::Answer;

// SetUp registers this account with the fake cloud. The request bodies below spell the same two
// values out inside their JSON texts, so a change here must be made there too. The password is
// also the text that the login test searches the log for.
constexpr const char* kEmail = "me@example.com";
constexpr const char* kPassword = "pa$$word";

// Two ways lead to the worker's socket: Send uses the test client, and Curl runs the real program,
// which builds the multipart forms. A test writes its record before it starts the worker, because
// the service takes up the record at its start; Saved then reads back what the service wrote.
class ServiceApiTest : public VoqServiceTest {
 protected:
  // A fatal failure in the base SetUp returns from that function alone, so it has to be asked for
  // here, before cloud_ is used. Without the test a failed base would be followed by a call
  // through a pointer that may not be set.
  void SetUp() override {
    VoqServiceTest::SetUp();
    if (HasFatalFailure()) return;
    cloud_->add_account({kEmail, kPassword, "t0k"});
    // The production names lead to the fake cloud and its registration service, with the test root
    // as CA chain. Stage and develop point at localhost:1, so a request that picked the wrong
    // environment would not reach the fakes and the test would notice.
    CloudDefaults cloud;
    cloud.ProductionAPIHost = "localhost:" + std::to_string(cloud_->https_port());
    cloud.ProductionRegisterHost = "localhost:" + std::to_string(cloud_->registration()->https_port());
    cloud.ProductionCAChain = RootPEM();
    cloud.StageAPIHost = cloud.DevelopAPIHost = cloud.StageRegisterHost = cloud.DevelopRegisterHost = "localhost:1";
    // The old override ends before the new one is built. A plain assignment would construct the
    // new one first and destroy the old one after it, so whatever the old destructor puts back
    // would land on top of the new defaults.
    cloud_defaults_.reset();
    cloud_defaults_ = std::make_unique<ScopedCloudDefaults>(std::move(cloud));
  }

  // Looked up at each call and not kept, so it follows the cloud setting that is in force at that
  // moment.
  static std::string Socket() { return internal::util::GetCloudSetting().UnixSock; }

  // A client is made for each request, so threads that send at the same time share no client
  // object.
  Reply Send(const std::string& method, const std::string& path, const std::string& body = {},
             std::vector<std::string> headers = {}) {
    return internal::web::testing::Client::Unix(Socket()).request(method, path, body, std::move(headers));
  }

  // The curl program on the worker's socket: the reply's body and, on the last line, its status.
  static std::pair<long, std::string> Curl(const std::string& arguments) {
    // The line goes through a shell. The socket path is quoted, but the arguments are split as
    // they stand, so file paths put into them must hold no spaces or shell characters. curl itself
    // turns the \n of -w into a line break. The host in the URLs, x, is a placeholder: the
    // connection goes to the socket.
    const std::string command = "curl -s --unix-socket '" + Socket() + "' -w '\\n%{http_code}' " + arguments;
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
      ::pclose(pipe);
    }
    // The body may hold line breaks of its own, so the last one is the one that -w added: {"a":1}
    // with status 200 arrives as {"a":1}, a line break and 200, and gives the pair of 200 and
    // {"a":1}.
    const auto newline = out.rfind('\n');
    // No line break means that curl printed nothing, for example because it could not be started.
    // Status 0 then fails the caller's comparison. A curl that got no reply prints 000, which stol
    // reads as 0 as well.
    if (newline == std::string::npos) return {0, out};
    return {std::stol(out.substr(newline + 1)), out.substr(0, newline)};
  }

  // The message of an error reply's body.
  static std::string MessageOf(const std::string& body) {
    // The false turns parse exceptions off: a malformed body gives a discarded value, for which
    // is_object() is false. The caller then gets a marker with the body in it, which matches no
    // expected message and shows in the failure output what really came.
    const auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("error")) return "<no error reply: " + body + ">";
    return parsed["error"].value("message", "");
  }
  static std::string ErrorMessage(const Reply& reply) { return MessageOf(reply.body); }
  static nlohmann::json Data(const Reply& reply) {
    const auto body = nlohmann::json::parse(reply.body, nullptr, false);
    // A reply without data gives a string that holds its body, so a comparison fails with the
    // reason in view. Looking a member up by name in that string throws, which is why tests that
    // go into the data mostly assert the status first.
    return body.is_object() && body.contains("data") ? body["data"] : nlohmann::json("<no data: " + reply.body + ">");
  }

  // Writes the record that the service starts with.
  void WriteRecord(bool enable, bool ready, bool enrolled) {
    // Enrol runs before the fields below are set, so these hold whatever it fills in. The pause of
    // 1 is also a marker: tests that expect a refusal compare the saved pause with it to see that
    // nothing was stored.
    Setting record = DefaultSetting();
    if (enrolled) Enrol(record);
    record.Conn.Enable = enable;
    record.Conn.RetryDelaySec = 1;
    record.Ready = ready;
    WriteInFolder(kSettingFile, EncodeSetting(record, 2));
  }

  // Decodes the file anew at each call, so it shows what was really saved and not what the service
  // has in memory. A file that does not decode marks the test failed and yields a default Setting,
  // so that the caller can still read its fields.
  Setting Saved() {
    auto decoded = DecodeSetting(ReadInFolder(kSettingFile));
    EXPECT_TRUE(decoded);
    return decoded.value_or(Setting{});
  }

  // An accepted PATCH or VPN switch keeps the service busy for the BusyClearDelay, and both routes
  // refuse requests until then. Tests wait here before such a request, or the busy message would
  // take the place of the answer they check.
  bool WaitNotBusy() {
    return Eventually([&] { return !voq_->busy(); });
  }

  // A fresh enrolment pair signed by the test's enrolment CA.
  testing::fakecloud::IssuedCertificate IssuePair() {
    // The name and the device's serial number are both DEV-42, which is the serial number that a
    // reply shows after an upload of the pair. Two calls in one test must give different keys: the
    // mismatch tests take the certificate of one call and the key of the other.
    auto issued = testing::fakecloud::IssueEnrolmentCertificate(
        "DEV-42", "Acme", R"({"model_name":"OVX-1200","mac":"0090E80A1B2C","serial_number":"DEV-42"})",
        conf::ReadFile(pki_->enrolment_ca.cert.string()).value(),
        conf::ReadFile(pki_->enrolment_ca.key.string()).value());
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. A failure gives an empty pair and the test goes on, already marked as failed.
    EXPECT_TRUE(issued);
    return issued.value_or(testing::fakecloud::IssuedCertificate{});
  }
};

// One worker serves the whole table, so a row must leave nothing behind that the next would trip
// over. The rows cover refusals with their messages, reads with their data, and the one reply that
// comes without a data envelope.
TEST_F(ServiceApiTest, EdgeCases) {
  // The cloud connection is switched on (never enrolled): the VPN may not start.
  WriteRecord(true, true, false);
  // With a registration that hangs, a connect attempt cannot complete while the rows run.
  registration().set_reply(testing::fakecloud::RegisterReply::Hang);
  // The platform's module list fails, yet the row for the apps expects status 200 with the
  // service's own entry alone: a failing platform shortens the list and does not fail the request.
  platform_->app().script("GET", "/api/v1/system/modules", Answer::Json(500, R"({"error":"down"})"));
  // The platform reports orvantaVersion 1.0, while the row for the general data expects 3.0.0
  // beside the unchanged model name. This tells a version that the service puts in from one that
  // it merely passes on.
  platform_->app().script("GET", "/api/v1/device/general",
                          Answer::Json(200, R"({"data":{"modelName":"UC","orvantaVersion":"1.0"}})"));
  auto vpn = std::make_shared<FakeVPN>(VPNSetting{false, "user.ovpn"});
  StartWorker(vpn);
  // Must fail the 'max' tag while the e-mail beside it passes, so that the message is about the
  // password.
  const std::string longPassword(513, 'x');
  // An error is compared by its start, so a row may stop where the detail of a lower layer begins,
  // as in "login failed, err:". The data is compared as a whole. For the log row the data stays
  // unused, since the loop compares that body as text.
  const struct {
    const char* method;
    std::string path;
    std::string body;
    int status;
    std::string error;  // the error reply's message; empty: check data
    nlohmann::json data;
  } cases[] = {
      {"PUT", "/api/v1/voq", "", 400, "action is not support", {}},
      {"PUT", "/api/v1/voq?action=Decommission", "", 400, "action is not support", {}},
      {"PUT", "/api/v1/voq/control", R"({"status":"reboot"})", 400, "request:reboot is not support", {}},
      {"PUT", "/api/v1/voq/control", "", 400, "request: is not support", {}},
      {"PUT",
       "/api/v1/voq/registration",
       R"({"email":"","password":"pw"})",
       400,
       "incorrect registration content, err:Key: 'registrationRequest.Email' Error:Field validation for 'Email' "
       "failed on the 'required' tag",
       {}},
      {"PUT",
       "/api/v1/voq/registration",
       R"({"email":"a@b.c","password":")" + longPassword + "\"}",
       400,
       "incorrect registration content, err:Key: 'registrationRequest.Password' Error:Field validation for "
       "'Password' failed on the 'max' tag",
       {}},
      {"PUT", "/api/v1/voq/login", R"({"email":"a@b.c","password":"pw"})", 400, "incorrect project name, err", {}},
      {"PUT", "/api/v1/voq/enrollment", "not json", 400, "incorrect registration content, err:invalid JSON body", {}},
      {"PUT", "/api/v1/openvpn", "{}", 400, "input invalid", {}},
      {"PUT", "/api/v1/openvpn", R"({"enable":true})", 400, "service is not ready, is VOQ service running?", {}},
      {"GET", "/api/v1/voq/apps", "", 200, "",
       nlohmann::json::parse(R"({"voqclient":{"enable":true,"name":"voqclient","displayName":"VOQ Client Application",
                               "version":"3.0.0","status":"good"}})")},
      {"GET", "/api/v1/voq/general", "", 200, "", {{"modelName", "UC"}, {"orvantaVersion", "3.0.0"}}},
      {"GET", "/api/v1/voq/_/device", "", 200, "", ""},
      {"GET", "/api/v1/voq/edition", "", 200, "", {{"edition", "1.2"}}},
      {"GET", "/api/v1/openvpn/log", "", 200, "", {}},
      // Present but empty: the cloud jobs run, and the enrolment finds no such project.
      {"PUT",
       "/api/v1/voq/login?project=",
       R"({"email":"me@example.com","password":"pa$$word"})",
       400,
       "login failed, err:",
       {}},
  };
  for (const auto& c : cases) {
    // The body is cut to 60 characters, which keeps the row with 513 of them from filling the
    // output.
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.substr(0, 60));
    ASSERT_TRUE(WaitNotBusy());
    const Reply reply = Send(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.error.empty()) {
      // The actual message is printed on a mismatch, since EXPECT_TRUE would otherwise report just
      // false.
      EXPECT_TRUE(ErrorMessage(reply).starts_with(c.error)) << ErrorMessage(reply);
    } else if (c.path == "/api/v1/openvpn/log") {
      // This reply has no "data" member, so Data() would return its fallback text; the body is
      // compared instead.
      EXPECT_EQ(reply.body, R"({"handler":"ExportOvpnLog"})");
    } else {
      EXPECT_EQ(Data(reply), c.data);
    }
  }
  // No request that failed its checks switched the VPN or saved anything.
  EXPECT_EQ(vpn->calls(), (std::vector<std::string>{"ready false"}));
  EXPECT_TRUE(Saved().Conn.Enable);
}

// Goes the way of a new device: the registration route gives a token and the projects, the login
// with a project name enrols and switches the connection on, and the connection then comes up by
// itself. Afterwards the device counts as enrolled and a second enrolment is turned down.
TEST_F(ServiceApiTest, RegistrationLoginAndEnrolment) {
  WriteRecord(false, true, false);
  auto vpn = std::make_shared<FakeVPN>(VPNSetting{false, "user.ovpn"});
  StartWorker(vpn);

  const Reply registered =
      Send("PUT", "/api/v1/voq/registration", R"({"email":"me@example.com","password":"pa$$word"})");
  ASSERT_EQ(registered.status, 200) << registered.body;
  // The token is the one SetUp gave the account, so it shows that the cloud's answer is handed
  // through.
  EXPECT_EQ(Data(registered)["token"], "t0k");
  EXPECT_EQ(Data(registered)["projectList"], nlohmann::json::parse(R"([{"name":"Plant","id":"p-1"}])"));
  // The e-mail stays the known one, so the refusal comes from the password. The cloud's refusal
  // reaches the caller as status 400 with a prefix that names the step.
  const Reply refused = Send("PUT", "/api/v1/voq/registration", R"({"email":"me@example.com","password":"wrong"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(ErrorMessage(refused).starts_with("registration failed, err:")) << refused.body;

  const Reply login =
      Send("PUT", "/api/v1/voq/login?project=Plant", R"({"email":"me@example.com","password":"pa$$word"})");
  ASSERT_EQ(login.status, 200) << login.body << LogText();
  const auto record = Data(login);
  // The record was written with the switch off, so the true here comes from the login.
  EXPECT_EQ(record["connection"]["enable"], true);
  EXPECT_EQ(record["certificates"]["caCertFile"], "enroll.crt");
  EXPECT_EQ(record["certificates"]["caPkFile"], "enroll.key");
  EXPECT_EQ(record["certificates"]["certificateInfo"]["serialNumber"], testing::fakeplatform::kDeviceSerialNumber);
  // The login's reply does not wait for the connection, so the status is polled and not read once.
  EXPECT_TRUE(WaitStatus(kStatusConnected)) << LogText();
  // The reply can come after the connect chain, started by the login, has cleared the project
  // for its registration: the project shows once the registration has named it again.
  EXPECT_EQ(Data(Send("GET", "/api/v1/voq"))["connectionStatus"]["projectName"], "Plant");
  // One connection in all: the login and the connect chain it starts must not each make their own.
  EXPECT_EQ(Made().size(), 1u);
  EXPECT_TRUE(Saved().Conn.Enable);
  // Just the last call is compared. With the connection off at the start the VPN was told "ready
  // true"; the login switches the connection on, and that must end in "ready false".
  const auto calls = vpn->calls();
  EXPECT_EQ(calls.back(), "ready false");

  // The same route gives an empty text on a device that was never enrolled, as a row of EdgeCases
  // shows.
  const Reply device = Send("GET", "/api/v1/voq/_/device");
  EXPECT_EQ(Data(device), testing::fakeplatform::kDeviceSerialNumber);
  // Enrolled: refused before the body is read.
  const Reply again = Send("PUT", "/api/v1/voq/enrollment", "not json");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(ErrorMessage(again), "device already enrolled");
  // Nothing logs the password.
  EXPECT_EQ(LogText().find(kPassword), std::string::npos);
}

// Calls getAPPInfo directly, without a worker, against a scripted module list. The list is out of
// order and has an entry under the service's own name, to show the sorting and which of the two
// entries wins.
TEST_F(ServiceApiTest, ApplicationsFromThePlatformsModules) {
  platform_->app().script(
      "GET", "/api/v1/system/modules",
      Answer::Json(200, R"({"data":[{"name":"web","displayName":"Web","version":"2.1","status":"running"},)"
                        R"({"name":"ftp","displayName":"FTP","version":"1.0","status":"stopped"},)"
                        R"({"name":"voqclient","displayName":"Old","version":"0.1","status":"stopped"}]})"));
  const auto apps = getAPPInfo(internal::task::Context::Background());
  // The dumped text is compared, so order counts: the applications come sorted by name though the
  // platform sent web first. "running" becomes "good" and "stopped" becomes "error", with enable
  // true for both. The platform's voqclient, version 0.1 and stopped, gives way to the service's
  // own entry with 3.0.0 and "good".
  EXPECT_EQ(apps.dump(), R"({"ftp":{"enable":true,"name":"ftp","displayName":"FTP","version":"1.0","status":"error"},)"
                         R"("voqclient":{"enable":true,"name":"voqclient","displayName":"VOQ Client Application",)"
                         R"("version":"3.0.0","status":"good"},)"
                         R"("web":{"enable":true,"name":"web","displayName":"Web","version":"2.1","status":"good"}})");
}

TEST_F(ServiceApiTest, TheStopEndsALoginThatWaitsForTheCloud) {
  // Switched on, so that the stop stops the connection, under the service lock.
  WriteRecord(true, true, false);
  StartWorker();
  // The cloud takes the request and holds its answer back, so the login stays in the middle of its
  // call for as long as the test needs.
  cloud_->script("POST", "/api/v1/login", Answer{.status = 200, .body = "{}", .hang = true});
  // Send blocks until the login ends, so it runs on a thread of its own. Its result is dropped: a
  // login cut off by the stop may end in more than one way, and what counts is that it ends.
  std::thread caller(
      [&] { (void)Send("PUT", "/api/v1/voq/login?project=Plant", R"({"email":"me@example.com","password":"pw"})"); });
  // The stop may come only once the login has reached the cloud. Stopping earlier could find no
  // login under way, and the test would pass without having tried anything.
  ASSERT_TRUE(cloud_->routes().wait_for_requests(1, 20s));
  // The login holds the service lock, which the stop needs: the stop ends the login first.
  StopWorker();
  caller.join();
  // Released after the stop and the join, and not before: an answer from the cloud would end the
  // login by itself and hide a stop that merely waits for it. If the stop did wait, the test would
  // hang above.
  cloud_->routes().release();
}

// Covers three ways an enrolment can end, one after the other on the same worker: refused by the
// cloud, failed at the platform before the cloud is asked, and successful once the scripted
// failures are replaced.
TEST_F(ServiceApiTest, EnrolmentFailureRepliesAreJSON) {
  WriteRecord(false, true, false);
  StartWorker();
  // The token and the project are given directly, as a caller would have them from the
  // registration route, so no login takes part.
  const std::string body = R"({"token":"t0k","projectID":"p-1","projectName":"Plant"})";

  // The cloud's 403 comes back as 400, and its JSON body is nested under "data" as an object. Were
  // it put in as a string, its quotes would be escaped and the comparison below would fail.
  cloud_->script("POST", "/api/v1/projects/enroll", Answer::Json(403, R"({"error":{"code":403,"message":"quota"}})"));
  const Reply refused = Send("PUT", "/api/v1/voq/enrollment", body);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"data":{"error":{"code":403,"message":"quota"}}})");

  // The quotes in this text are the point: copied into the reply without escaping they would break
  // the JSON, which the parse below would show.
  platform_->app().script("GET", "/api/v1/device/general", Answer::Json(503, "busy \"now\""));
  const Reply failed = Send("PUT", "/api/v1/voq/enrollment", body);
  EXPECT_EQ(failed.status, 400);
  const auto parsed = nlohmann::json::parse(failed.body, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << failed.body;
  EXPECT_TRUE(parsed["data"].get<std::string>().starts_with("get system info failed, err:")) << failed.body;
  // Text that is not JSON becomes a JSON string. The empty text must do so too, or the body would
  // be {"data":} and not parse.
  EXPECT_EQ(enrollmentFailureBody("plain"), R"({"data":"plain"})");
  EXPECT_EQ(enrollmentFailureBody(""), R"({"data":""})");

  // A successful enrolment posts the configuration change.
  platform_->app().script("GET", "/api/v1/device/general",
                          Answer::Json(200, R"({"data":{"serialNumber":"SN-9","modelName":"UC"}})"));
  // Takes away the scripted 403, so the fake cloud answers the enrolment in its normal way again.
  cloud_->routes().clear_scripts();
  const Reply enrolled = Send("PUT", "/api/v1/voq/enrollment", body);
  ASSERT_EQ(enrolled.status, 200) << enrolled.body;
  // SN-9 stands only in the platform's reply scripted just above, so the certificate was made for
  // the number read during this enrolment.
  EXPECT_EQ(Data(enrolled)["certificates"]["certificateInfo"]["serialNumber"], "SN-9");
  // The ids are searched and not compared as a list, because the connection that follows may add
  // entries of its own.
  const auto ids = AuditIDs();
  EXPECT_NE(std::find(ids.begin(), ids.end(), "CU01"), ids.end());
}

// The steps build on each other, and the saved pause tells which of them took effect: 1 from the
// record, still 1 after the refused JSON, 7 from the accepted JSON, still 7 after two refused
// forms, 0 from the form without files, still 0 after the negative pause, and 1 sent again with
// the new pair.
TEST_F(ServiceApiTest, PostConfigurationAsJSONAndAsMultipartForm) {
  WriteRecord(false, true, false);
  StartWorker();
  const auto pair = IssuePair();

  // Members of another type are refused before anything is stored.
  for (const auto& [wrong, message] : std::vector<std::pair<nlohmann::json, std::string>>{
           {{{"cert", pair.cert_pem}, {"key", pair.key_pem}, {"retryDelaySec", "7"}},
            R"(invalid retryDelaySec: need an integer, got "7")"},
           {{{"cert", pair.cert_pem}, {"key", pair.key_pem}, {"enable", "yes"}},
            R"(invalid enable: need a boolean, got "yes")"},
           {{{"cert", pair.cert_pem}, {"key", 42}}, "invalid key: need a string, got 42"}}) {
    // In the first two rows the certificate and key are a good pair, so the wrong member alone
    // causes the refusal, and the empty secret store below shows that the types are checked before
    // the pair is stored.
    const Reply refused = Send("POST", "/api/v1/voq", wrong.dump(), {"Content-Type: application/json"});
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(ErrorMessage(refused), message);
  }
  EXPECT_TRUE(sms().certificates().empty());
  EXPECT_EQ(Saved().Conn.RetryDelaySec, 1);

  // JSON without "enable": the switch stays, the file names are set whatever the texts.
  nlohmann::json body = {{"cert", pair.cert_pem}, {"key", pair.key_pem}, {"retryDelaySec", 7}};
  const Reply posted = Send("POST", "/api/v1/voq", body.dump(), {"Content-Type: application/json"});
  ASSERT_EQ(posted.status, 200) << posted.body << LogText();
  EXPECT_EQ(Data(posted)["connection"]["enable"], false);
  EXPECT_EQ(Data(posted)["connection"]["retryDelaySec"], 7);
  EXPECT_EQ(Data(posted)["certificates"]["caCertFile"], "enroll.crt");
  EXPECT_EQ(Data(posted)["certificates"]["certificateInfo"]["serialNumber"], "DEV-42");
  // Asserted before the entries are indexed, since [0] on an empty list would be undefined
  // behaviour.
  ASSERT_EQ(sms().certificates().size(), 1u);
  ASSERT_EQ(sms().keys().size(), 1u);
  EXPECT_EQ(sms().certificates()[0].content, pair.cert_pem);
  // The pair lives in two places: as secrets, whose ids the record keeps, and as files in the
  // service's folder. Both copies and both ids must agree, so each is checked.
  EXPECT_EQ(Saved().Certificates.CaCertID, sms().certificates()[0].uuid);
  EXPECT_EQ(Saved().Certificates.CaPkID, sms().keys()[0].uuid);
  EXPECT_EQ(ReadInFolder(kEnrollCertFile), pair.cert_pem);
  EXPECT_EQ(ReadInFolder(kEnrollKeyFile), pair.key_pem);
  struct stat key_stat {};
  ASSERT_EQ(::stat(InFolder(kEnrollKeyFile).c_str(), &key_stat), 0);
  // The mask drops the file type bits that st_mode also carries. What remains must be 0600: the
  // owner reads and writes the key and nobody else does.
  EXPECT_EQ(key_stat.st_mode & 0777, 0600u);
  // The whole list is compared here: one accepted post gives one entry, and the three refused ones
  // before it gave none.
  EXPECT_EQ(AuditIDs(), (std::vector<std::string>{"CU01"}));
  EXPECT_EQ(LogText().find("PRIVATE KEY"), std::string::npos);

  // A form's values are texts: a switch must read true or false and a pause a whole number, or
  // the form is refused before anything changes.
  for (const char* fields : {"-F enable=false -F retryDelaySec=abc", "-F enable=yes -F retryDelaySec=0"}) {
    // Each form has one good and one bad value: the first a valid switch with the pause "abc", the
    // second the switch "yes" with a valid pause of 0. Either bad value must refuse the good one
    // along with it.
    const auto [refused_status, refused_text] = Curl(std::string("-X POST ") + fields + " http://x/api/v1/voq");
    EXPECT_EQ(refused_status, 400) << refused_text;
    EXPECT_EQ(Saved().Conn.RetryDelaySec, 7) << fields;
  }
  // A form without files changes neither name.
  const auto [status, text] = Curl("-X POST -F enable=false -F retryDelaySec=0 http://x/api/v1/voq");
  ASSERT_EQ(status, 200) << text;
  // Zero is a valid pause and must be stored as sent, not taken for a missing value.
  EXPECT_EQ(Saved().Conn.RetryDelaySec, 0);
  EXPECT_EQ(Saved().Certificates.CaCertID, sms().certificates()[0].uuid);
  // A negative pause is refused before anything changes.
  const auto [negative_status, negative_text] = Curl("-X POST -F enable=true -F retryDelaySec=-5 http://x/api/v1/voq");
  EXPECT_EQ(negative_status, 400) << negative_text;
  EXPECT_NE(negative_text.find("retryDelaySec"), std::string::npos) << negative_text;
  EXPECT_EQ(Saved().Conn.RetryDelaySec, 0);
  EXPECT_FALSE(Saved().Conn.Enable);

  // The form with a new pair switches the connection on, which registers and connects.
  const auto fresh = IssuePair();
  const std::string cert_path = (root_ / "upload.crt").string();
  const std::string key_path = (root_ / "upload.key").string();
  // The stream is a temporary that is flushed and closed at the end of the statement, so the file
  // is complete before curl reads it through the @ of the form field.
  std::ofstream(cert_path) << fresh.cert_pem;
  std::ofstream(key_path) << fresh.key_pem;
  const auto [form_status, form_text] = Curl("-X POST -F caCertFile=@" + cert_path + " -F caPkFile=@" + key_path +
                                             " -F enable=true -F retryDelaySec=1 http://x/api/v1/voq");
  ASSERT_EQ(form_status, 200) << form_text;
  EXPECT_EQ(sms().certificates().size(), 1u);  // updated by name
  // The new pair replaces the content of the existing entry. A second entry would leave the old
  // certificate behind in the store.
  EXPECT_EQ(sms().certificates()[0].content, fresh.cert_pem);
  EXPECT_EQ(ReadInFolder(kEnrollKeyFile), fresh.key_pem);
  EXPECT_TRUE(Saved().Conn.Enable);
  EXPECT_TRUE(WaitStatus(kStatusConnected)) << LogText();
  const auto ids = AuditIDs();
  // Three posts were accepted: the JSON, the form without files and the form with the new pair.
  // Entries with this id are counted, because by now the connection may have added others.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "CU01"), 3);

  // A broken form is refused before anything changes.
  const Reply broken = Send("POST", "/api/v1/voq", "--x\r\nbroken", {"Content-Type: multipart/form-data; boundary=x"});
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(ErrorMessage(broken).starts_with("wrong format: ")) << broken.body;
}

// The enrolment pair as it is uploaded: only a certificate and a key that the registration can use
// get in. A refusal names the file and leaves the folder, the secrets and the record as they were.
TEST_F(ServiceApiTest, UploadedEnrolmentFilesAreCheckedBeforeAnythingIsStored) {
  // Starts enrolled, so a certificate and a key are already stored and a refused upload would have
  // something to damage. The switch is off, so one that was turned on would show too.
  WriteRecord(false, true, true);
  StartWorker();
  const auto pair = IssuePair();
  const auto other = IssuePair();
  // Made the way a binary starts (ELF magic, class, data, version, zero padding), with a real
  // certificate hidden inside: a reader that skips what precedes a PEM block would find it.
  std::string binary = std::string("\x7f") + "ELF\x02\x01\x01";
  // The magic is 7 bytes long and 57 zeros bring it to 64, where the certificate's text begins. In
  // the line before, the first byte stands in a literal of its own because a hex escape takes in
  // all hex digits that follow, and the E of ELF is one.
  binary += std::string(57, '\0') + pair.cert_pem + std::string(16, '\x01');
  // The PEM frame is correct, but AAAA decodes to three zero bytes. The PEM step must therefore
  // pass and the certificate parser fail, which the expected x509 message tells apart from missing
  // PEM data.
  const std::string broken_block = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // Content that rides along with a good certificate, where a reader that takes the first
  // certificate it finds would never look.
  const std::string elf_block = cert::EncodePem({"DATA", {}, binary});
  auto der = cert::DecodePem(pair.cert_pem);
  ASSERT_TRUE(der);
  // The 10 bytes go into the decoded content and are encoded again with it, so the PEM text stays
  // well formed. The addition shows only when the length of the certificate itself is compared
  // with that of its block.
  der->Bytes += std::string("#!/bin/sh\n", 10);
  const std::string appended_inside = cert::EncodePem(*der);
  auto key_der = cert::DecodePem(pair.key_pem);
  ASSERT_TRUE(key_der);
  key_der->Bytes += std::string("#!/bin/sh\n", 10);
  const std::string appended_key = cert::EncodePem(*key_der);
  const std::string ca = conf::ReadFile(pki_->enrolment_ca.cert.string()).value();
  // One more than a chain may have: the enrolment certificate and ten times its CA.
  std::string eleven = pair.cert_pem;
  // One and ten make 11 certificates, against a limit of 10. All of them are valid, so the count
  // is what refuses the file.
  for (int i = 0; i < 10; ++i) eleven += ca;

  // Holds the folder's files by name, the saved record among them, and each secret as
  // uuid=content. The defaulted comparison then finds a changed, added or missing file, and also a
  // secret that was stored again under another id.
  struct Snapshot {
    std::map<std::string, std::string> files;
    std::vector<std::string> secrets;
    bool operator==(const Snapshot&) const = default;
  };
  auto snapshot = [&] {
    Snapshot taken;
    for (const auto& entry : std::filesystem::directory_iterator(Folder())) {
      taken.files[entry.path().filename().string()] = ReadInFolder(entry.path().filename().string());
    }
    for (const auto& entry : sms().certificates()) taken.secrets.push_back(entry.uuid + "=" + entry.content);
    for (const auto& entry : sms().keys()) taken.secrets.push_back(entry.uuid + "=" + entry.content);
    return taken;
  };
  const Snapshot before = snapshot();
  // Guards against a comparison that proves nothing: with an empty folder the snapshots could be
  // equal although there was never anything to protect.
  ASSERT_TRUE(before.files.contains(kEnrollCertFile));

  // Binary mode keeps zero bytes and line ends as they are. The cases reuse the same two names, so
  // each call overwrites the file of the case before.
  auto file = [&](const std::string& name, const std::string& content) {
    const std::string path = (root_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  };
  // An unset cert or key leaves that field out of the form, which is not the same as sending an
  // empty file. The refusal is compared as a prefix, as it may go on with a parser's own words.
  struct Case {
    const char* name;
    std::optional<std::string> cert, key;
    std::string refusal;  // the start of the error text
  };
  // The rows run from files that are no PEM at all, through files of the wrong kind and halves
  // that do not match, to good halves with something added. For the private key beside the
  // certificate the expected text stops at the opening quote, which leaves the label of the block
  // open.
  const std::vector<Case> cases = {
      {"a binary as the certificate", binary, pair.key_pem, "caCertFile is not a PEM text file"},
      {"a binary as the key alone", std::nullopt, binary, "caPkFile is not a PEM text file"},
      {"text without PEM as the certificate", "not a certificate\n", pair.key_pem,
       "caCertFile is not a PEM certificate: tls: failed to find any PEM data"},
      {"a certificate block that holds no certificate", broken_block, pair.key_pem,
       "caCertFile is not a PEM certificate: x509: malformed certificate"},
      {"the key as the certificate", pair.key_pem, pair.key_pem, "caCertFile is not a PEM certificate"},
      {"the certificate as the key", pair.cert_pem, pair.cert_pem, "caPkFile is not a PEM private key"},
      {"the key of another certificate", pair.cert_pem, other.key_pem,
       "caPkFile does not belong to the certificate in caCertFile"},
      {"an archive in a block of its own after the certificate", pair.cert_pem + elf_block, pair.key_pem,
       R"(caCertFile holds more than certificates: a "DATA" block)"},
      {"a shell script after the certificate", pair.cert_pem + "#!/bin/sh\nreboot\n", pair.key_pem,
       "caCertFile holds more than certificates: text outside its PEM blocks"},
      {"words before the certificate", "Subject: CN=DEV-42\n" + pair.cert_pem, pair.key_pem,
       "caCertFile holds more than certificates: text outside its PEM blocks"},
      {"bytes appended inside the certificate block", appended_inside, pair.key_pem,
       "caCertFile holds more than certificates: bytes after the certificate in block 1"},
      {"the private key beside the certificate", pair.cert_pem + pair.key_pem, pair.key_pem,
       R"(caCertFile holds more than certificates: a ")"},
      {"more certificates than a chain has", eleven, pair.key_pem,
       "caCertFile holds more than 10 certificates: the enrolment certificate and its chain are fewer"},
      // The key file is stored as sent too: one private key block, and nothing else.
      {"a certificate before the key", pair.cert_pem, pair.cert_pem + pair.key_pem,
       R"(caPkFile holds more than its private key: a "CERTIFICATE" block)"},
      {"text after the key", pair.cert_pem, pair.key_pem + "#!/bin/sh\nreboot\n",
       "caPkFile holds more than its private key: text outside its PEM block"},
      {"a second private key", pair.cert_pem, pair.key_pem + other.key_pem,
       "caPkFile holds more than its private key: a second private key"},
      {"bytes appended inside the key block", pair.cert_pem, appended_key,
       "caPkFile holds more than its private key: bytes after the key in its block"},
      {"a second private key sent alone", std::nullopt, pair.key_pem + other.key_pem,
       "caPkFile holds more than its private key: a second private key"},
  };
  for (const auto& test : cases) {
    std::string form;
    if (test.cert) form += " -F caCertFile=@" + file("upload.crt", *test.cert);
    if (test.key) form += " -F caPkFile=@" + file("upload.key", *test.key);
    // The form also asks for the switch and a pause of 3. Had the service applied these before it
    // refused the files, the record in the folder would differ from the snapshot.
    const auto [status, text] = Curl("-X POST" + form + " -F enable=true -F retryDelaySec=3 http://x/api/v1/voq");
    EXPECT_EQ(status, 400) << test.name << ": " << text;
    EXPECT_TRUE(MessageOf(text).starts_with(test.refusal)) << test.name << ": " << text;
    EXPECT_TRUE(snapshot() == before) << test.name;
  }
  // The JSON form names its members.
  const Reply garbage = Send("POST", "/api/v1/voq", nlohmann::json{{"cert", binary}, {"key", pair.key_pem}}.dump(),
                             {"Content-Type: application/json"});
  // The checks are the same as for the form, but the message names the member "cert" where the
  // form's names caCertFile. The binary can travel in JSON because its bytes are all below 0x80,
  // which dump() escapes; invalid UTF-8 would make it throw.
  EXPECT_EQ(garbage.status, 400);
  EXPECT_EQ(ErrorMessage(garbage), "cert is not a PEM text file");
  const Reply mismatch =
      Send("POST", "/api/v1/voq", nlohmann::json{{"cert", pair.cert_pem}, {"key", other.key_pem}}.dump(),
           {"Content-Type: application/json"});
  EXPECT_EQ(ErrorMessage(mismatch), "key does not belong to the certificate in cert");
  const Reply script_after =
      Send("POST", "/api/v1/voq", nlohmann::json{{"cert", pair.cert_pem + "echo hi\n"}, {"key", pair.key_pem}}.dump(),
           {"Content-Type: application/json"});
  EXPECT_EQ(ErrorMessage(script_after), "cert holds more than certificates: text outside its PEM blocks");
  const Reply two_keys =
      Send("POST", "/api/v1/voq", nlohmann::json{{"cert", pair.cert_pem}, {"key", pair.key_pem + other.key_pem}}.dump(),
           {"Content-Type: application/json"});
  EXPECT_EQ(ErrorMessage(two_keys), "key holds more than its private key: a second private key");
  EXPECT_TRUE(snapshot() == before);
  EXPECT_TRUE(AuditIDs().empty());
  EXPECT_FALSE(Saved().Conn.Enable);

  // A pair that belongs together, its certificate with its chain and blank lines between, gets in.
  const std::string chained = "\n" + pair.cert_pem + "\r\n\n" + ca;
  // Blank lines around the blocks count as nothing, unlike the text that the cases above add, so
  // this key must pass.
  const std::string key = "\n" + pair.key_pem + "\n";
  const auto [status, text] = Curl("-X POST -F caCertFile=@" + file("upload.crt", chained) + " -F caPkFile=@" +
                                   file("upload.key", key) + " http://x/api/v1/voq");
  EXPECT_EQ(status, 200) << text;
  // Stored byte for byte, with the leading blank line and the mixed line ends: the checks read the
  // file but do not rewrite it.
  EXPECT_EQ(ReadInFolder(kEnrollCertFile), chained);
  EXPECT_EQ(ReadInFolder(kEnrollKeyFile), key);
}

// The registration signs in with the two halves together: one sent alone must belong to the other
// half already stored, whichever way it comes.
TEST_F(ServiceApiTest, ACertificateOrKeySentAloneMustBelongToTheStoredHalf) {
  // Enrolled, so that both halves are stored and either one sent alone has a counterpart to be
  // matched with.
  WriteRecord(false, true, true);
  StartWorker();
  const auto other = IssuePair();
  auto file = [&](const std::string& name, const std::string& content) {
    const std::string path = (root_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  };
  // A refused upload would also have switched the connection on.
  auto post_form = [&](const std::string& field, const std::string& content,
                       const std::string& more = " -F enable=true") {
    // Status and message come back as one pair so that a single comparison covers both. On success
    // the message is left empty, because the body is then a record and not an error.
    const auto [status, text] =
        Curl("-X POST -F " + field + "=@" + file("upload.pem", content) + more + " http://x/api/v1/voq");
    return std::make_pair(status, status == 200 ? std::string() : MessageOf(text));
  };
  auto post_json = [&](const std::string& member, const std::string& content) {
    const Reply reply =
        Send("POST", "/api/v1/voq", nlohmann::json{{member, content}}.dump(), {"Content-Type: application/json"});
    return std::make_pair(static_cast<long>(reply.status), reply.status == 200 ? std::string() : ErrorMessage(reply));
  };
  // These are copies taken before the uploads, so later changes in the store do not reach them.
  // at(0) throws on an empty store, where [0] would be undefined behaviour.
  const auto stored_cert = sms().certificates().at(0);
  const auto stored_key = sms().keys().at(0);
  using Outcome = std::pair<long, std::string>;
  // The halves sent here are valid in themselves and belong to each other, so the match with the
  // stored half alone can refuse them. The form and the JSON are both tried, since each names its
  // fields in its own way.
  EXPECT_EQ(post_form("caCertFile", other.cert_pem), Outcome(400, "caCertFile does not belong to the stored key"));
  EXPECT_EQ(post_form("caPkFile", other.key_pem), Outcome(400, "caPkFile does not belong to the stored certificate"));
  EXPECT_EQ(post_json("cert", other.cert_pem), Outcome(400, "cert does not belong to the stored key"));
  EXPECT_EQ(post_json("key", other.key_pem), Outcome(400, "key does not belong to the stored certificate"));
  // A stored half that cannot be read cannot vouch for the pair.
  sms().script("GET", "/secrets/keys/" + stored_key.uuid, Answer::Json(500, R"({"error":"sealed"})"));
  // Sends the very certificate that is stored, which would match. The refusal therefore comes from
  // the stored key that cannot be read, and not from the upload.
  const auto unreadable = post_form("caCertFile", ReadInFolder(kEnrollCertFile));
  EXPECT_EQ(unreadable.first, 400);
  EXPECT_TRUE(unreadable.second.starts_with("caCertFile cannot be matched against the stored key, err:"))
      << unreadable.second;
  // Lifts just this script, so the stored key can be read again for the uploads that must succeed
  // below.
  sms().routes().unscript("GET", "/secrets/keys/" + stored_key.uuid);
  EXPECT_EQ(sms().certificates().at(0).content, stored_cert.content);
  EXPECT_EQ(sms().keys().at(0).content, stored_key.content);
  EXPECT_EQ(Saved().Certificates.CaCertID, stored_cert.uuid);
  EXPECT_FALSE(Saved().Conn.Enable);
  EXPECT_TRUE(AuditIDs().empty());

  // A renewed certificate for the stored key, and the stored key again, get in alone.
  const std::string key_path = file("stored.key", ReadInFolder(kEnrollKeyFile));
  const std::string renewed_path = (root_ / "renewed.crt").string();
  // The openssl program makes a new self-signed certificate over the stored key: other content,
  // same public key. It is not signed by the test's CA, so its acceptance below shows that the
  // match goes by key and asks for no issuer.
  ASSERT_EQ(std::system(("openssl req -new -x509 -days 2 -subj /O=Acme/CN=DEV-42 -key " + key_path + " -out " +
                         renewed_path + " 2>/dev/null")
                            .c_str()),
            0);
  const std::string renewed = conf::ReadFile(renewed_path).value();
  EXPECT_EQ(post_json("cert", renewed), Outcome(200, ""));
  EXPECT_EQ(sms().certificates().at(0).content, renewed);
  EXPECT_EQ(ReadInFolder(kEnrollCertFile), renewed);
  // The empty last argument replaces the default that would switch the connection on; this upload
  // is accepted, so the switch would take effect.
  EXPECT_EQ(post_form("caPkFile", stored_key.content, ""), Outcome(200, ""));
  EXPECT_EQ(sms().keys().at(0).content, stored_key.content);
}

// On a device with nothing stored a half may come first; the other is matched against it.
TEST_F(ServiceApiTest, TheSecondHalfIsMatchedAgainstTheFirst) {
  // Not enrolled, so the first certificate finds no stored key and is taken without a match.
  WriteRecord(false, true, false);
  StartWorker();
  const auto pair = IssuePair();
  const auto other = IssuePair();
  const auto post = [&](const std::string& member, const std::string& content) {
    const Reply reply =
        Send("POST", "/api/v1/voq", nlohmann::json{{member, content}}.dump(), {"Content-Type: application/json"});
    return reply.status == 200 ? std::string("200") : ErrorMessage(reply);
  };
  EXPECT_EQ(post("cert", pair.cert_pem), "200");
  // The certificate stored a moment ago is now what the key must fit. The wrong key is refused
  // without being stored, so the right one can still follow.
  EXPECT_EQ(post("key", other.key_pem), "key does not belong to the stored certificate");
  EXPECT_TRUE(sms().keys().empty());
  EXPECT_EQ(post("key", pair.key_pem), "200");
  ASSERT_EQ(sms().keys().size(), 1u);
  EXPECT_EQ(Saved().Certificates.CaPkID, sms().keys()[0].uuid);
  EXPECT_EQ(ReadInFolder(kEnrollKeyFile), pair.key_pem);
}

TEST_F(ServiceApiTest, BusyKeepsPatchAndTheVPNSwitchApart) {
  ServiceDefaults slow;
  slow.UpdateStateFile = (root_ / "ota_state.json").string();
  slow.RetryUnit = 100ms;
  // Long enough that the requests below all come while the PATCH keeps it busy, on a loaded machine
  // too (one of them came after 2 s there).
  slow.BusyClearDelay = 8s;
  // The new defaults have to be in force before the worker starts. The old override ends first,
  // for the same reason as in SetUp.
  service_defaults_.reset();
  service_defaults_ = std::make_unique<ScopedServiceDefaults>(std::move(slow));
  WriteRecord(false, true, false);
  auto vpn = std::make_shared<FakeVPN>(VPNSetting{false, "user.ovpn"});
  StartWorker(vpn);

  const Reply patched = Send("PATCH", "/api/v1/voq", R"({"connection":{"retryDelaySec":3,"jexTarget":"stage"}})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(Data(patched)["connection"]["retryDelaySec"], 3);
  EXPECT_EQ(Data(patched)["connection"]["jexTarget"], "stage");
  // The PATCH did not name the switch, so it keeps the value from the record: members that are
  // left out are not reset.
  EXPECT_EQ(Data(patched)["connection"]["enable"], false);
  EXPECT_EQ(Saved().Conn.RetryDelaySec, 3);
  // Both routes share one busy state, so the accepted PATCH blocks the VPN switch as well as
  // another PATCH. The body is not even of the PATCH's form, yet the busy message comes first.
  for (const auto& [method, path] : {std::pair{"PATCH", "/api/v1/voq"}, std::pair{"PUT", "/api/v1/openvpn"}}) {
    const Reply refused = Send(method, path, R"({"enable":false})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(ErrorMessage(refused), "service is busy, please try again later.");
  }
  ASSERT_TRUE(WaitNotBusy());
  EXPECT_EQ(Send("PATCH", "/api/v1/voq", R"({"connection":{"enable":true}})").status, 200);
  EXPECT_TRUE(Saved().Conn.Enable);

  // Of concurrent requests one passes the busy test.
  ASSERT_TRUE(WaitNotBusy());
  std::vector<std::thread> senders;
  // Atomic because the four threads count in parallel. The busy test must check and claim in one
  // step: if two requests could both see the service free, the count would be 2. The delay of 8 s
  // keeps a late sender from finding it free again.
  std::atomic<int> passed{0};
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&] {
      if (Send("PATCH", "/api/v1/voq", R"({"connection":{"retryDelaySec":5}})").status == 200) ++passed;
    });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(passed.load(), 1);
}

// A refused request changes nothing and keeps no one waiting: only an accepted change holds PATCH
// and the VPN switch busy for a while.
TEST_F(ServiceApiTest, OnlyAnAcceptedChangeKeepsTheServiceBusy) {
  ServiceDefaults slow;
  slow.UpdateStateFile = (root_ / "ota_state.json").string();
  // The long delay makes a mistake visible: with a short one, a refused request could set the busy
  // state and have it cleared before the check sees it.
  slow.BusyClearDelay = 8s;
  service_defaults_.reset();
  service_defaults_ = std::make_unique<ScopedServiceDefaults>(std::move(slow));
  WriteRecord(false, true, false);
  // The profile voq.ovpn is what makes the last row fail: its request is well formed, but the
  // switch does not take this profile.
  StartWorker(std::make_shared<FakeVPN>(VPNSetting{false, "voq.ovpn"}));

  const struct {
    const char* method;
    const char* path;
    const char* body;
    const char* message;
  } refusals[] = {
      {"PATCH", "/api/v1/voq", "null", "the body is no JSON object"},
      {"PATCH", "/api/v1/voq", "[]", "the body is no JSON object"},
      {"PATCH", "/api/v1/voq", R"({"connection":{"enable":"yes"}})",
       R"(invalid connection.enable: need a boolean, got "yes")"},
      {"PUT", "/api/v1/openvpn", "{}", "input invalid"},
      {"PUT", "/api/v1/openvpn", "[]", "input invalid"},
      {"PUT", "/api/v1/openvpn", R"({"enable":"on"})", R"(invalid enable: need a boolean, got "on")"},
      {"PUT", "/api/v1/openvpn", R"({"enable":true})", "invalid profile"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    const Reply refused = Send(c.method, c.path, c.body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(ErrorMessage(refused), c.message);
    EXPECT_FALSE(voq_->busy()) << "a refused request keeps the service busy";
  }
  ASSERT_EQ(Send("PATCH", "/api/v1/voq", R"({"connection":{"retryDelaySec":4}})").status, 200);
  // The counterpart to the table: after the one accepted change, the same two routes report busy.
  for (const auto& [method, path] : {std::pair{"PATCH", "/api/v1/voq"}, std::pair{"PUT", "/api/v1/openvpn"}}) {
    EXPECT_EQ(ErrorMessage(Send(method, path, R"({"enable":false})")), "service is busy, please try again later.");
  }
}

// PATCH refuses what it cannot take before the connection stops: the connection stays up, and
// nothing is saved or audited.
TEST_F(ServiceApiTest, PatchRefusesABodyThatIsNoObjectAndADelayOutOfRange) {
  ServiceDefaults quick;
  quick.UpdateStateFile = (root_ / "ota_state.json").string();
  // Kept short because the test waits for the service to be free before each row and each accepted
  // PATCH.
  quick.BusyClearDelay = 10ms;
  service_defaults_.reset();
  service_defaults_ = std::make_unique<ScopedServiceDefaults>(std::move(quick));
  WriteRecord(true, true, true);
  StartWorker(std::make_shared<FakeVPN>(VPNSetting{false, "user.ovpn"}));
  ASSERT_TRUE(WaitStatus(kStatusConnected)) << LogText();
  // Taken once the connection is up, so that what enrolling and connecting save is already in it
  // and any later difference comes from a PATCH.
  const std::string before = ReadInFolder(kSettingFile);
  const std::size_t registrations = registration().requests().size();

  // 2147483647 is the largest 32-bit signed integer. The row with 2147483648 is one above it and
  // must be refused with the number as sent, not wrapped round to a negative one. The empty body
  // has its own message, "EOF", apart from the other unreadable ones.
  const struct {
    const char* body;
    const char* message;
  } cases[] = {
      {"{bad", "invalid JSON body"},
      {"", "EOF"},
      {"[1]", "the body is no JSON object"},
      {R"("connection")", "the body is no JSON object"},
      {"null", "the body is no JSON object"},
      {R"({"connection":{"enable":true}} trailing)", "invalid JSON body"},
      {R"({"connection":{"enable":true,"retryDelaySec":-1}})",
       "invalid connection.retryDelaySec:-1, need 0 to 2147483647"},
      {R"({"connection":{"retryDelaySec":2147483648}})",
       "invalid connection.retryDelaySec:2147483648, need 0 to 2147483647"},
      // A setting of another type is refused, never read the lenient way ("yes", "on" or null as
      // false, which would take the device off the cloud; 2 or "True" as true; "5" as 5).
      {R"({"connection":{"enable":"yes"}})", R"(invalid connection.enable: need a boolean, got "yes")"},
      {R"({"connection":{"enable":"on"}})", R"(invalid connection.enable: need a boolean, got "on")"},
      {R"({"connection":{"enable":null}})", "invalid connection.enable: need a boolean, got null"},
      {R"({"connection":{"enable":2}})", "invalid connection.enable: need a boolean, got 2"},
      {R"({"connection":{"enable":"True"}})", R"(invalid connection.enable: need a boolean, got "True")"},
      {R"({"connection":{"retryDelaySec":"5"}})", R"(invalid connection.retryDelaySec: need an integer, got "5")"},
      {R"({"connection":{"retryDelaySec":"-5"}})", R"(invalid connection.retryDelaySec: need an integer, got "-5")"},
      {R"({"connection":{"retryDelaySec":2.5}})", "invalid connection.retryDelaySec: need an integer, got 2.5"},
      {R"({"connection":{"jexTarget":1}})", "invalid connection.jexTarget: need a string, got 1"},
      {R"({"connection":"off"})", R"(invalid connection: need an object, got "off")"},
      // One wrong member refuses the others with it.
      {R"({"connection":{"retryDelaySec":7,"jexTarget":"stage","enable":"false"}})",
       R"(invalid connection.enable: need a boolean, got "false")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_TRUE(WaitNotBusy());
    const Reply refused = Send("PATCH", "/api/v1/voq", c.body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(ErrorMessage(refused), c.message);
  }
  EXPECT_EQ(ReadInFolder(kSettingFile), before) << "nothing saved";
  const auto ids = AuditIDs();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "CU01"), 0) << "no configuration change";
  // Together with the unchanged count of registrations and the status below, this shows that the
  // connection was never taken down: one that was stopped and made again could also read as
  // connected by now.
  EXPECT_EQ(Made().size(), 1u) << "the connection was not made again";
  EXPECT_EQ(registration().requests().size(), registrations);
  EXPECT_EQ(Data(Send("GET", "/api/v1/voq"))["connectionStatus"]["status"], kStatusConnected);

  // The bounds themselves are taken.
  for (const std::int64_t delay : {0LL, 2147483647LL}) {
    // With 0 the body reads {"connection":{"retryDelaySec":0}}. Both ends are compared with what
    // was saved, so an accepted value that was changed on its way to the file would fail.
    ASSERT_TRUE(WaitNotBusy());
    const Reply patched =
        Send("PATCH", "/api/v1/voq", R"({"connection":{"retryDelaySec":)" + std::to_string(delay) + "}}");
    ASSERT_EQ(patched.status, 200) << patched.body;
    EXPECT_EQ(Saved().Conn.RetryDelaySec, delay);
  }
}

// The user's VPN client and the cloud connection exclude each other through their ready flags. The
// test switches each on and off in turn and reads the other's flag, with the FakeVPN's call list
// as the record of what reached the client.
TEST_F(ServiceApiTest, TheVPNSwitchAndTheReadyFlags) {
  WriteRecord(false, true, false);
  auto vpn = std::make_shared<FakeVPN>(VPNSetting{false, "voq.ovpn"});
  StartWorker(vpn);

  Reply reply = Send("PUT", "/api/v1/openvpn", R"({"enable":true})");
  EXPECT_EQ(ErrorMessage(reply), "invalid profile");
  vpn->SetProfile("user.ovpn");
  ASSERT_TRUE(WaitNotBusy());
  // A switch of another type is refused before anything happens; "yes" once read as off.
  for (const char* body : {R"({"enable":"true"})", R"({"enable":"yes"})", R"({"enable":1})", R"({"enable":null})"}) {
    ASSERT_TRUE(WaitNotBusy());
    reply = Send("PUT", "/api/v1/openvpn", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_NE(ErrorMessage(reply).find("invalid enable: need a boolean, got "), std::string::npos) << reply.body;
  }
  // The one call dates from the start with the connection off. The refused switches added nothing,
  // so they never reached the client.
  EXPECT_EQ(vpn->calls(), (std::vector<std::string>{"ready true"}));
  ASSERT_TRUE(WaitNotBusy());
  reply = Send("PUT", "/api/v1/openvpn", R"({"enable":true})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"message":"enable openvpn client"})");
  // The record's ready flag follows the user's client: false while it runs, true again after it is
  // switched off.
  EXPECT_EQ(Data(Send("GET", "/api/v1/voq"))["ready"], false);
  // The user's client runs: the connection may not be configured.
  EXPECT_EQ(ErrorMessage(Send("POST", "/api/v1/voq", "{}")), "service is not ready, is OpenVPN service running?");
  ASSERT_TRUE(WaitNotBusy());
  // An empty object asks for no change and is still refused: the flag is tested whatever the body
  // holds.
  EXPECT_EQ(ErrorMessage(Send("PATCH", "/api/v1/voq", "{}")), "service is not ready, is OpenVPN service running?");

  ASSERT_TRUE(WaitNotBusy());
  reply = Send("PUT", "/api/v1/openvpn", R"({"enable":false})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"message":"disable openvpn client"})");
  EXPECT_EQ(Data(Send("GET", "/api/v1/voq"))["ready"], true);
  // Each accepted switch is followed by a save, so the client's state is written after turning on
  // and after turning off.
  EXPECT_EQ(vpn->calls(), (std::vector<std::string>{"ready true", "enable user.ovpn", "save", "off", "save"}));

  // Switching the connection on takes the VPN's readiness away, and off gives it back.
  ASSERT_TRUE(WaitNotBusy());
  ASSERT_EQ(Send("PATCH", "/api/v1/voq", R"({"connection":{"enable":true}})").status, 200);
  EXPECT_EQ(vpn->calls().back(), "ready false");
  ASSERT_TRUE(WaitNotBusy());
  EXPECT_EQ(ErrorMessage(Send("PUT", "/api/v1/openvpn", R"({"enable":true})")),
            "service is not ready, is VOQ service running?");
  ASSERT_TRUE(WaitNotBusy());
  ASSERT_EQ(Send("PATCH", "/api/v1/voq", R"({"connection":{"enable":false}})").status, 200);
  EXPECT_EQ(vpn->calls().back(), "ready true");

  // The remote-control profile in use keeps the connection's settings.
  auto remote = vpn;
  // remote is a second pointer to the same FakeVPN that the worker holds, so the profile changes
  // for the service as well.
  remote->SetProfile("voq.ovpn");
  ASSERT_TRUE(WaitNotBusy());
  // Enabled on the object directly, because the route refuses this profile as invalid. The
  // messages below differ from those for user.ovpn: the profile in use decides which of the two
  // the caller is told about.
  ASSERT_TRUE(remote->Enable());
  EXPECT_EQ(ErrorMessage(Send("PATCH", "/api/v1/voq", "{}")), "service is not ready, is remote control running?");
  EXPECT_EQ(ErrorMessage(Send("POST", "/api/v1/voq", "{}")), "service is not ready, is remote control running?");
}

// Two removals of different depth, in this order because the second clears what the first must
// leave: the control route retires the device at the platform and keeps the record, and the action
// on the service's own route clears the enrolment.
TEST_F(ServiceApiTest, RemovalRoutes) {
  WriteEnabledRecord();
  StartWorker();
  ASSERT_TRUE(WaitStatus(kStatusConnected)) << LogText();
  const Reply retired = Send("PUT", "/api/v1/voq/control", R"({"status":"decommission"})");
  EXPECT_EQ(Data(retired), "retire device success");
  EXPECT_EQ(platform_->app().routes().requests("PUT", "/api/v1/system/decommission").size(), 1u);
  // Retired, the record stays.
  EXPECT_FALSE(Saved().Certificates.CaCertID.empty());

  // The action is matched exactly: a row of EdgeCases has the same request with a capital D
  // refused.
  const Reply deleted = Send("PUT", "/api/v1/voq?action=decommission");
  EXPECT_EQ(Data(deleted), "decommission success");
  // All three traces go: the certificate's id in the record, the switch, and the certificate in
  // the secret store.
  EXPECT_TRUE(Saved().Certificates.CaCertID.empty());
  EXPECT_FALSE(Saved().Conn.Enable);
  EXPECT_TRUE(sms().certificates().empty());
}

}  // namespace
}  // namespace voq::pkg::voq::testing_service
