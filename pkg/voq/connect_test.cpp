// The connect chain against the fake registration service (mutual TLS with the enrolment pair of
// the fake secrets service) with a recording connection factory, and once end to end: the real AWS
// IoT connection on a real mosquitto broker that requires the device certificate.
#include "pkg/voq/connect.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "connections/aws/dm_entry.h"
#include "internal/orvanta/certmgmt/secrets.h"
#include "pkg/remote/worker.h"
#include "pkg/voq/cloud.h"
#include "pkg/voq/cloud_test_fixture.h"
#include "pkg/voq/environment.h"
#include "testing/fakecloud/certificate_issuer.h"
#include "testing/mosquitto/broker.h"
#include "testing/support/support.h"

namespace voq::pkg::voq {
namespace {

namespace fs = std::filesystem;
namespace aws = connections::aws;
using namespace std::chrono_literals;
using internal::task::Context;
using testing::fakecloud::Answer;
using testing::fakecloud::RegisterReply;
using testing::fakecloud::RegistrationService;
using ::voq::testing::support::Eventually;

// The same serial number stands in the enrolment data that Enrol issues, and the tests expect it
// back as the device id.
constexpr const char* kSerial = "SN0000000042";
// Compared with the sent body as text, so the order of the members matters as well as their
// values.
constexpr const char* kBody = R"({"mac":"0090E80A1B2C","serialNumber":"SN0000000042","modelName":"OVX-1200"})";

// Every field of the settings record, in order, as one text.
std::string Describe(const aws::Connection& c) {
  // One shadow with two paths reads "{applications: applications application-voq-dashboard}": each
  // path is preceded by a space.
  std::string shadows;
  for (const auto& shadow : c.Shadows) {
    shadows += "{" + shadow.Name + ":";
    for (const auto& path : shadow.PropertiesPath) shadows += " " + path;
    shadows += "}";
  }
  // std::to_string turns the flags into 0 or 1, hence "SupportTwin=1" in the expected text.
  return "Host=" + c.Host + " Port=" + std::to_string(c.Port) + " DeviceID=" + c.DeviceID +
         " RootCaPath=" + c.RootCaPath + " CertPath=" + c.CertPath + " KeyPath=" + c.KeyPath +
         " TunnelPath=" + c.TunnelPath + " RetrySec=" + std::to_string(c.RetrySec) +
         " KeepAlive=" + std::to_string(c.KeepAlive) + " SupportTwin=" + std::to_string(c.SupportTwin) +
         " SupportCommands=" + std::to_string(c.SupportCommands) + " ConnectionID=" + c.ConnectionID +
         " Origin=" + c.Origin + " Category=" + c.Category + " MsgCallbackCheck=" + std::to_string(c.MsgCallbackCheck) +
         " Shadows=" + shadows + " EnableTunnel=" + std::to_string(c.EnableTunnel);
}

// A connection that remembers what the chain did with it.
class FakeConnection : public connections::cloud::Connection {
 public:
  Result<> Reconnect() override { return {}; }
  int Report(const std::string&) override { return 0; }
  int SendMessage(const pkg::ipc::MessageData&) override { return 0; }
  void SetOnStatusChangeCallback(connections::cloud::OnStatusChangeFunc callback) override {
    callback_ = std::move(callback);
  }
  // Reports from within the call, 0 for a successful start and 2 for a failed one. A status
  // therefore reaches the test only if the chain set the callback before it called Start.
  Result<> Start() override {
    ++starts;
    if (callback_) callback_(start_result ? 0 : 2);
    return start_result;
  }
  Result<> Stop() override {
    ++stops;
    return stop_result;
  }

  // Both results default to success. A test puts a failure in one of them before it hands the
  // connection to the chain.
  Result<> start_result{};
  Result<> stop_result{};
  int starts = 0;
  int stops = 0;

 private:
  connections::cloud::OnStatusChangeFunc callback_;
};

// Runs the chain against the fake registration service, with a factory that notes the settings it
// is given and hands out next_connection_. A test changes record_, the service's reply or
// next_connection_, runs the chain, and then looks at the record, the folder, the secrets service
// and what Made and Statuses collected.
class ConnectTest : public CloudServiceTest {
 protected:
  void SetUp() override {
    CloudServiceTest::SetUp();
    // A fatal failure in the base set-up returns only from that function, so it has to be checked
    // here before its objects are used.
    if (HasFatalFailure()) return;
    cloud_->add_project({.name = "Plant", .id = "p-1", .organization = "Acme"});
    // Comes after the base set-up, because Defaults asks the running registration service for its
    // port.
    cloud_defaults_ = std::make_unique<ScopedCloudDefaults>(Defaults());
    // next_connection_ is read at the time of the call, so a test can choose a different
    // connection, or none, for each attempt.
    factory_ = std::make_unique<ScopedAwsConnectionFactory>([this](const aws::Connection& settings) {
      std::lock_guard lock(mutex_);
      made_.push_back(settings);
      return next_connection_;
    });
    next_connection_ = std::make_shared<FakeConnection>();

    record_ = DefaultSetting();
    // Fills the certificate part of the fresh record. Without it the chain would stop at "check
    // certificate".
    Enrol(pki_->enrolment_ca);
    // The environment belongs to the process and outlives a test, so values left by an earlier one
    // could make a later check pass wrongly.
    for (const char* name : {kEnvProjectName, kEnvProjectID, kEnvDeviceSN}) (void)internal::util::SetEnv(name, "");
  }

  // The chain goes first, since its status callback points into this fixture. The factory and the
  // cloud defaults are then put back before the base takes the services down.
  void TearDown() override {
    chain_.reset();
    factory_.reset();
    cloud_defaults_.reset();
    CloudServiceTest::TearDown();
  }

  // Production is the fake registration service, trusted through the chain; the test clouds lead
  // nowhere.
  CloudDefaults Defaults() const {
    // Built anew on each call, so a test can alter one field of the result and keep the rest, as
    // the one with the short RegisterBound does.
    CloudDefaults defaults;
    defaults.ProductionRegisterHost = "localhost:" + std::to_string(registration().https_port());
    defaults.ProductionCAChain = RootPEM();
    defaults.StageRegisterHost = defaults.DevelopRegisterHost = "localhost:1";
    return defaults;
  }

  // An enrolment pair of that CA for the device, in the secrets service and in the record, as the
  // enrolment leaves them; the same pair in the certificate folder.
  void Enrol(const testing::mosquitto::KeyFiles& ca) {
    // These three values come back in the registration body under other member names: "model_name"
    // here is "modelName" in kBody.
    const std::string personal = R"({"model_name":"OVX-1200","mac":"0090E80A1B2C","serial_number":"SN0000000042"})";
    auto issued = testing::fakecloud::IssueEnrolmentCertificate(
        kSerial, "Acme", personal, conf::ReadFile(ca.cert.string()).value(), conf::ReadFile(ca.key.string()).value());
    // An assertion in a helper leaves only the helper; the calling test would go on.
    ASSERT_TRUE(issued) << issued.error().message();
    enrolment_ = *issued;
    const auto cert = sms().add_certificate(kEnrollCertFile, enrolment_.cert_pem, false, kCertSourceName);
    const auto key = sms().add_key(kEnrollKeyFile, enrolment_.key_pem, kCertSourceName);
    // Replaces the whole certificate part, so details of an earlier enrolment do not survive.
    record_.Certificates = {
        .CaCertFile = kEnrollCertFile, .CaCertID = cert.uuid, .CaPkFile = kEnrollKeyFile, .CaPkID = key.uuid};
    // More than a check: the assignment above sets only names and ids, and connect builds the
    // request body from CertificateInfo, which is filled here.
    ASSERT_TRUE(record_.Certificates.check());
    // The chain presents the pair from the secrets service. These copies let the renewal test see
    // whether the files were replaced or left alone.
    WriteInFolder(kEnrollCertFile, enrolment_.cert_pem);
    WriteInFolder(kEnrollKeyFile, enrolment_.key_pem);
  }

  RegistrationService& registration() const { return *cloud_->registration(); }
  std::vector<testing::fakeplatform::LoggedRequest> Registrations() const {
    return registration().routes().requests("POST", "/api/v1/register");
  }
  // Made on first use and kept for the rest of the test, so repeated runs share one current
  // connection. It refers to record_ rather than copying it, so changes to the record between runs
  // take effect.
  ConnectChain& Chain() {
    if (!chain_) {
      chain_ = std::make_unique<ConnectChain>(record_, [this](int status) {
        std::lock_guard lock(mutex_);
        statuses_.push_back(status);
      });
    }
    return *chain_;
  }
  // Returns a copy taken under the lock, so the test can examine it while a connection's task may
  // still be adding entries.
  std::vector<aws::Connection> Made() {
    std::lock_guard lock(mutex_);
    return made_;
  }
  std::vector<int> Statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  // Constructing a std::string from a null pointer is undefined, so an unset variable gets a text
  // of its own. That also tells it apart from one set to nothing.
  static std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "<unset>" : value;
  }
  static fs::perms Mode(const std::string& path) { return fs::status(path).permissions(); }

  // Held by pointer, as is the factory scope, so that TearDown can end them at a chosen point
  // instead of at the fixture's destruction.
  std::unique_ptr<ScopedCloudDefaults> cloud_defaults_;
  std::unique_ptr<ScopedAwsConnectionFactory> factory_;
  // The pair issued last, kept to compare with the files and the secrets service's entries.
  testing::fakecloud::IssuedCertificate enrolment_;
  Setting record_;
  std::unique_ptr<ConnectChain> chain_;
  // Guards made_ and statuses_, which the factory and the status callback may extend from another
  // thread.
  std::mutex mutex_;
  std::shared_ptr<connections::cloud::Connection> next_connection_;
  std::vector<aws::Connection> made_;
  std::vector<int> statuses_;
  // Never cancelled, so a request that gets no answer under it ends only through RegisterBound.
  const internal::task::ContextPtr context_ = Context::Background();
};

TEST_F(ConnectTest, RegistersStoresTheDevicePairAndStartsTheConnection) {
  // Starting values that the chain must visibly change or pass on: the target becomes "prod", 7
  // turns up as RetrySec, and the old status and message are replaced.
  record_.Conn.JexTarget = "production";
  record_.Conn.RetryDelaySec = 7;
  record_.ConnStatus.Status = "connecting";
  record_.ConnStatus.Message = "old";
  ASSERT_TRUE(Chain().connect(context_)) << log_->str();

  const auto sent = Registrations();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, kBody);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("Connection"), "close");

  // The device pair and the answer in the folder; the key and the answer (which holds it) owner-only.
  const auto devices = registration().devices();
  // Fatal, because the lines below index the first element.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(ReadInFolder("voq_device.crt"), devices[0].cert_pem);
  EXPECT_EQ(ReadInFolder("voq_device.key"), devices[0].key_pem);
  const auto answer = nlohmann::json::parse(ReadInFolder("voq_register_response.json"));
  // The stored answer holds the private key as well, which is why its mode is checked along with
  // that of the key file.
  EXPECT_EQ(answer["registerCA"]["registerPK"], devices[0].key_pem);
  EXPECT_EQ(Mode(InFolder("voq_device.crt")), fs::perms(0644));
  EXPECT_EQ(Mode(InFolder("voq_device.key")), fs::perms(0600));
  EXPECT_EQ(Mode(InFolder("voq_register_response.json")), fs::perms(0600));
  // The record is not saved by a chain that succeeds.
  EXPECT_EQ(FolderNames(), (std::vector<std::string>{"enroll.crt", "enroll.key", "voq_device.crt", "voq_device.key",
                                                     "voq_register_response.json"}));

  EXPECT_EQ(record_.Conn.JexTarget, "prod");
  EXPECT_EQ(record_.ConnStatus.ProjectName, "Plant");
  EXPECT_EQ(record_.ConnStatus.ProjectID, "p-1");
  EXPECT_EQ(record_.ConnStatus.Status, "disconnect");
  EXPECT_EQ(record_.ConnStatus.Message, "");
  EXPECT_EQ(Env(kEnvProjectName), "Plant");
  EXPECT_EQ(Env(kEnvProjectID), "p-1");
  EXPECT_EQ(Env(kEnvDeviceSN), kSerial);
  // The endpoint comes from the service's reply, whereas the device id on the next line is read
  // out of the issued certificate.
  EXPECT_EQ(Chain().host(), "localhost");
  EXPECT_EQ(Chain().cn(), kSerial);
  EXPECT_EQ(Chain().certPath(), InFolder("voq_device.crt"));
  EXPECT_EQ(Chain().keyPath(), InFolder("voq_device.key"));

  const auto made = Made();
  ASSERT_EQ(made.size(), 1u);
  // Comparing the settings as one text makes a change in one field fail the test, including fields
  // that the chain leaves empty or switched off.
  EXPECT_EQ(Describe(made[0]), "Host=localhost Port=8883 DeviceID=SN0000000042 RootCaPath= CertPath=" +
                                   InFolder("voq_device.crt") + " KeyPath=" + InFolder("voq_device.key") +
                                   " TunnelPath= RetrySec=7 KeepAlive=60 SupportTwin=1 SupportCommands=0"
                                   " ConnectionID=voq-1 Origin=VOQ App Category=voq MsgCallbackCheck=0"
                                   " Shadows={applications: applications application-voq-dashboard} EnableTunnel=0");
  // Compares pointers: the chain keeps the very object the factory returned.
  EXPECT_EQ(Chain().cloud(), next_connection_);
  EXPECT_EQ(Statuses(), std::vector<int>{0}) << "the service's callback reaches the connection";
  for (const char* line :
       {"register target: prod", R"(register device: {"mac":"0090E80A1B2C")", "projectName: Plant", "projectId: p-1"}) {
    EXPECT_TRUE(Logged(line)) << line;
  }
  // PEM blocks open with a line containing this word, so one search covers certificates and keys
  // alike.
  EXPECT_FALSE(Logged("BEGIN")) << "no certificate or key is logged";
}

// Calls the last job directly, without a registration. The endpoint and device id are still empty
// then, which the recording factory does not mind.
TEST_F(ConnectTest, AwsConnectReplacesTheConnection) {
  auto first = std::make_shared<FakeConnection>();
  // The failure must neither reach the caller nor keep the second connection from being made.
  first->stop_result = Fail("already gone");
  next_connection_ = first;
  ASSERT_TRUE(Chain().awsConnect());

  // The previous connection is stopped (its failure only logged) before the next one is made.
  auto second = std::make_shared<FakeConnection>();
  second->start_result = Fail("connection timeout");
  next_connection_ = second;
  auto failed = Chain().awsConnect();
  ASSERT_FALSE(failed);
  // The error of Start comes back unchanged.
  EXPECT_EQ(failed.error().message(), "connection timeout");
  // Still one after the second call; the third call stops the second connection, not this one
  // again.
  EXPECT_EQ(first->stops, 1);
  EXPECT_TRUE(Logged("cloud connection stop failed, err:already gone"));
  EXPECT_EQ(Chain().cloud(), second) << "a connection whose start failed stays until the next chain";
  // The 0 is from the first connection and the 2 from the failed start of the second, so both were
  // given the callback.
  EXPECT_EQ(Statuses(), (std::vector<int>{0, 2}));

  // A null result stands for a factory that could not make a connection.
  next_connection_ = nullptr;
  auto none = Chain().awsConnect();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "aws connection interface init failed");
  EXPECT_EQ(second->stops, 1);
  // The attempt that returned nothing counts too, because the factory notes the settings before it
  // answers.
  EXPECT_EQ(Made().size(), 3u);
}

// Each case runs the chain once and compares the whole error text, since the service acts on some
// of these errors by comparing them whole.
TEST_F(ConnectTest, RegistrationFailures) {
  // Used twice, as the body the service sends and as the payload the error must quote.
  const std::string other_code = R"({"error":{"code":7,"message":"not allowed"}})";
  // A case gives either one of the fake service's standard replies or a scripted answer; the other
  // stays unset.
  const struct {
    const char* name;
    std::optional<RegisterReply> reply;
    std::optional<Answer> script;
    std::string error;
    const char* project;  // the project recorded before the failure
  } cases[] = {
      {"deleted, although 200", RegisterReply::Deleted, {}, "Device is already deleted(code:110)", ""},
      {"retired", RegisterReply::Retired, {}, "Device is already retired(code:118)", ""},
      {"500 without error",
       RegisterReply::ServerError,
       {},
       "failed, http:{code:500, payload:internal server error, err:<nil>}; jex service:{code:0, message:}",
       ""},
      {"another code",
       {},
       Answer::Json(403, other_code),
       "failed, http:{code:403, payload:" + other_code + ", err:<nil>}; jex service:{code:7, message:not allowed}",
       ""},
      {"2xx without registerCA", RegisterReply::NoDeviceCertificate, {}, "get empty device cert/key content", "p-1"},
      {"a device certificate that is no PEM",
       {},
       Answer::Json(200, R"({"data":{"hostname":"h"},"registerCA":{"registerCert":"junk","registerPK":"junk"}})"),
       "decode device cert failed",
       ""},
  };
  for (const auto& c : cases) {
    // A script from an earlier case could otherwise answer in place of this case's reply.
    registration().routes().clear_scripts();
    if (c.reply) registration().set_reply(*c.reply);
    if (c.script) registration().script("POST", "/api/v1/register", *c.script);
    // Has to be gone after each run. It is empty where the registration itself fails, and "p-1" in
    // the case whose reply is accepted but lacks the device pair, because the project is recorded
    // before the pair is checked.
    record_.ConnStatus.ProjectID = "stale";
    auto outcome = Chain().connect(context_);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().message(), c.error) << c.name;
    EXPECT_EQ(record_.ConnStatus.ProjectID, c.project) << c.name;
  }
  // None of the failures gets as far as the last job.
  EXPECT_TRUE(Made().empty());
  EXPECT_TRUE(Logged("Device is already deleted(code:110)"));
  // The files are written before the certificate is read; the record is never saved.
  EXPECT_EQ(ReadInFolder("voq_device.crt"), "junk");
  // The renewal is different: there the chain does save the record.
  EXPECT_FALSE(fs::exists(InFolder("voq.json")));
}

// First sends two renewals that cannot be used, which must leave the old pair untouched, then a
// good one, which must replace it in the folder and in the secrets service.
TEST_F(ConnectTest, RenewalReplacesTheEnrolmentPairOnlyWithAWholeOne) {
  // Kept from before the renewals, to show at the end that the id in the record did not change.
  const std::string old_cert_id = record_.Certificates.CaCertID;
  // The second case has a valid certificate and a valid key that do not belong together, so
  // checking each by itself would not be enough to refuse it.
  const struct {
    const char* name;
    std::string cert;
    std::string key;
  } broken[] = {
      {"empty members", "", ""},
      {"a key of another pair", enrolment_.cert_pem, testing::fakecloud::IssueCertificate({}).value().key_pem},
  };
  for (const auto& c : broken) {
    // The answer has status 200; the error code in the body, together with newEnrollCA, is what
    // leads the chain to the renewal.
    const nlohmann::json answer = {{"error", {{"code", 105}}},
                                   {"newEnrollCA", {{"enrollCert", c.cert}, {"enrollPK", c.key}}}};
    registration().script("POST", "/api/v1/register", Answer::Json(200, answer.dump()));
    auto outcome = Chain().connect(context_);
    ASSERT_FALSE(outcome) << c.name;
    // Only the beginning is compared, as the rest depends on why the pair was refused.
    EXPECT_TRUE(outcome.error().message().starts_with("generate device cert file failed, err:"))
        << c.name << ": " << outcome.error().message();
    EXPECT_EQ(ReadInFolder("enroll.crt"), enrolment_.cert_pem) << c.name;
    EXPECT_EQ(ReadInFolder("enroll.key"), enrolment_.key_pem) << c.name;
  }
  // Checked apart from the files, since the pair is kept in both places and neither may take up a
  // broken one.
  EXPECT_EQ(sms().certificates().at(0).content, enrolment_.cert_pem);

  // Removes the scripted answers, so that the reply set on the next line is the one sent.
  registration().routes().clear_scripts();
  registration().set_reply(RegisterReply::Renew);
  auto renewed = Chain().connect(context_);
  // A renewal that works still ends the run with an error. No device was registered, so the caller
  // has to run the chain again.
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().message(), "Renewing certificate");
  const auto renewals = registration().renewals();
  ASSERT_EQ(renewals.size(), 1u);
  EXPECT_EQ(ReadInFolder("enroll.crt"), renewals[0].cert_pem);
  EXPECT_EQ(ReadInFolder("enroll.key"), renewals[0].key_pem);
  EXPECT_EQ(Mode(InFolder("enroll.key")), fs::perms(0600));
  // The secrets service's entries are updated in place, so the record keeps its ids.
  ASSERT_EQ(sms().certificates().size(), 1u);
  // Together with the count of certificates, this shows that no second entry was added beside the
  // old one.
  ASSERT_EQ(sms().keys().size(), 1u);
  EXPECT_EQ(sms().certificates()[0].content, renewals[0].cert_pem);
  EXPECT_EQ(sms().keys()[0].content, renewals[0].key_pem);
  EXPECT_EQ(record_.Certificates.CaCertID, old_cert_id);
  EXPECT_TRUE(Logged("jex service response: Renewing certificate"));
  EXPECT_TRUE(Logged("reload certificates"));
  // The renewal is the one case in which the chain saves the record.
  const auto saved = DecodeSetting(ReadInFolder("voq.json"));
  // Fatal, because the next line reads the decoded record.
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Certificates.CaCertID, old_cert_id);
  EXPECT_TRUE(Made().empty());

  // The next pass presents the renewed pair.
  registration().set_reply(RegisterReply::Register);
  // Uses the same chain and record: the unchanged ids now lead to the renewed certificate and key.
  EXPECT_TRUE(Chain().connect(context_)) << log_->str();
}

// Runs the chain once per target name and tells from the outcome which host it went to.
TEST_F(ConnectTest, TargetPicksTheRegistrationService) {
  const struct {
    const char* target;
    const char* recorded;
    bool reaches;
  } cases[] = {
      {"production", "prod", true}, {"", "prod", true}, {"stage", "stage", false}, {"develop", "develop", false}};
  for (const auto& c : cases) {
    record_.Conn.JexTarget = c.target;
    auto outcome = Chain().connect(context_);
    // The test clouds point to a port where the connection fails, so success means that the fake
    // production service was reached.
    EXPECT_EQ(outcome.has_value(), c.reaches) << c.target;
    // Holds for failed runs too, because the name is recorded before the request is made.
    EXPECT_EQ(record_.Conn.JexTarget, c.recorded) << c.target;
    if (!outcome) {
      EXPECT_TRUE(outcome.error().message().starts_with("perform register request failed, err:"))
          << outcome.error().message();
    }
  }
  // Two of the four cases go to production; the other two left no request behind.
  EXPECT_EQ(Registrations().size(), 2u);
}

TEST_F(ConnectTest, WithoutTheEnrolmentPairNothingIsSent) {
  // Breaks one id at a time, so that each lookup is seen to stop the chain by itself.
  for (const bool key_missing : {false, true}) {
    // A copy, which leaves the fixture's record intact for the second round. It is declared before
    // the chain because the chain keeps a reference to it.
    Setting record = record_;
    (key_missing ? record.Certificates.CaPkID : record.Certificates.CaCertID) = "no-such-entry";
    // Asks the lookup itself for its error, so the test shows that the chain passes it on
    // unchanged without fixing its wording.
    const auto expected = key_missing ? internal::orvanta::certmgmt::GetKey("no-such-entry").error()
                                      : internal::orvanta::certmgmt::GetCert("no-such-entry").error();
    // An empty callback will do, as the chain ends before a connection is made.
    ConnectChain chain(record, {});
    auto outcome = chain.connect(context_);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), expected.message());
  }
  EXPECT_TRUE(Logged("register need import device cert and key"));
  EXPECT_TRUE(registration().requests().empty());
  // Not even a TLS handshake was attempted.
  EXPECT_EQ(registration().failed_handshakes(), 0);
}

TEST_F(ConnectTest, AnEnrolmentCertificateOfAnotherCAIsRefused) {
  record_ = DefaultSetting();
  // Enrols the device a second time under a different root, so the record now names a pair that
  // the registration service does not accept.
  Enrol(pki_->other_root);
  auto outcome = Chain().connect(context_);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().message().starts_with("perform register request failed, err:"))
      << outcome.error().message();
  // Polled because the service counts the failure on its own side, possibly after the client has
  // already returned.
  EXPECT_TRUE(Eventually([&] { return registration().failed_handshakes() == 1; }));
  // The refusal falls in the handshake, so no HTTP request arrives.
  EXPECT_TRUE(registration().requests().empty());
}

// Covers both ways in which a request without an answer ends: cancelling the context and running
// out of time.
TEST_F(ConnectTest, ASilentServiceEndsOnStopAndAfterTheBound) {
  registration().set_reply(RegisterReply::Hang);
  const auto run = Context::WithCancel(Context::Background());
  // Needs its own thread, since connect blocks until the request ends.
  auto stopped = std::async(std::launch::async, [&] { return Chain().connect(run); });
  // Makes sure the request is under way, so that the cancel interrupts a waiting chain and not one
  // that has yet to start.
  ASSERT_TRUE(registration().routes().wait_for_requests(1, 20s));
  run->cancel();
  // Waits for the first run to finish. The chain is used again below and must not run twice at
  // once.
  const auto on_stop = stopped.get();
  ASSERT_FALSE(on_stop);
  EXPECT_TRUE(on_stop.error().message().starts_with("perform register request failed, err:"));
  EXPECT_TRUE(on_stop.error().message().ends_with("context canceled")) << on_stop.error().message();

  CloudDefaults bounded = Defaults();
  // Taken up by the existing chain, because connect reads the current defaults on each run.
  bounded.RegisterBound = 200ms;
  ScopedCloudDefaults scoped(bounded);
  // This context is never cancelled, so the error can only come from the bound.
  const auto timed_out = Chain().connect(context_);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().message().ends_with("context deadline exceeded")) << timed_out.error().message();
  EXPECT_TRUE(Made().empty());
}

// The whole chain with the real AWS IoT connection: the broker trusts only the device CA, and the
// connection's default root CA file holds the cloud's test root.
class ConnectAwsTest : public ConnectTest {
 protected:
  void SetUp() override {
    ConnectTest::SetUp();
    if (HasFatalFailure()) return;
    // The directory is made before the broker that works in it, and TearDown removes it after the
    // broker.
    broker_dir_ = std::make_unique<testing::mosquitto::TempDir>("voq-broker");
    testing::mosquitto::BrokerOptions options;
    options.ca_file = pki_->device_ca.cert;
    options.cert_file = pki_->server.cert;
    options.key_file = pki_->server.key;
    broker_ = std::make_unique<testing::mosquitto::Broker>(broker_dir_->path(), std::move(options));
    // The connection and the worker get their sockets and folders from these settings. They all
    // lie below the test's own root folder, apart from an installed service.
    auto setting = internal::util::DefaultCloudSetting(false, "api-token");
    setting.UnixSock = (root_ / "connMgmt.sock").string();
    setting.RemoteCtrlUnixSock = (root_ / "remotectrl.sock").string();
    setting.ConfigFolderPath = (root_ / "conf").string();
    fs::create_directories(setting.ConfigFolderPath);
    fs::copy_file(pki_->root.cert, fs::path(setting.ConfigFolderPath) / "aws_default_rootCa.crt");
    // Done before the worker starts and before the chain makes its connection.
    internal::util::SetCloudSettingForTesting(setting);

    pkg::remote::WorkerOptions worker_options;
    worker_options.unix_sock = setting.UnixSock;
    worker_options.remote_ctrl_sock = setting.RemoteCtrlUnixSock;
    worker_options.remote_api_prefix = setting.RemoteAPIPrefix;
    worker_options.stop_bound = 1s;
    worker_ = pkg::remote::Worker::Manager(worker_options);
    worker_->Start((root_ / "ready").string());

    // Nests inside the base fixture's factory scope, so it must end first; TearDown sees to that.
    real_factory_ = std::make_unique<ScopedAwsConnectionFactory>([this](const aws::Connection& settings) {
      {
        // The lock covers only the note of the settings. The connection is made without it, as the
        // status callback takes the same mutex.
        std::lock_guard lock(mutex_);
        made_.push_back(settings);
      }
      aws::Defaults defaults;
      // The settings still say 8883, as in production; the broker's actual port is passed through
      // the defaults instead.
      defaults.port = broker_->port();
      // Turns a request to restart the process into a test failure.
      defaults.restart_process = [](const internal::util::Entry&, const std::string& message) {
        ADD_FAILURE() << "restart asked: " << message;
      };
      return aws::New(settings, std::move(defaults));
    });
  }

  void TearDown() override {
    // Stopped while the worker and the broker are still there, so the connection can end in the
    // usual way.
    if (chain_ && chain_->cloud()) (void)chain_->cloud()->Stop();
    chain_.reset();
    real_factory_.reset();
    if (worker_) worker_->Stop();
    worker_.reset();
    broker_.reset();
    broker_dir_.reset();
    // Resets the chain once more, which does nothing on an empty pointer.
    ConnectTest::TearDown();
  }

  std::unique_ptr<testing::mosquitto::TempDir> broker_dir_;
  std::unique_ptr<testing::mosquitto::Broker> broker_;
  std::unique_ptr<pkg::remote::Worker> worker_;
  std::unique_ptr<ScopedAwsConnectionFactory> real_factory_;
};

TEST_F(ConnectAwsTest, RegistersAndConnectsWithTheDeviceCertificate) {
  ASSERT_TRUE(Chain().connect(context_)) << log_->str();
  // The real connection reports from its own task after connect has returned, hence the polling.
  // The comparison also demands that 0 is the only status so far.
  ASSERT_TRUE(Eventually([&] { return Statuses() == std::vector<int>{0}; }));
  ASSERT_EQ(registration().devices().size(), 1u);
  // The broker took the client id and, from the certificate, the user name: both the device id.
  // The thing's topics follow the status (the service hears of the link before they are subscribed).
  const std::string subscribed = std::string(kSerial) + " 1 $aws/things/" + kSerial + "/shadow/get/accepted";
  // On failure the broker's log is printed, which shows how far the client got.
  EXPECT_TRUE(Eventually([&] { return broker_->Log().find(subscribed) != std::string::npos; })) << broker_->Log();
  // Read again after the wait, so it includes the client's connect line, which comes before its
  // subscriptions.
  const std::string log = broker_->Log();
  // Mosquitto's line for a new client gives the client id after "as" and the user name as u'...';
  // the two searches tell them apart.
  EXPECT_NE(log.find(std::string(" as ") + kSerial + " ("), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("u'") + kSerial + "'"), std::string::npos) << log;
}

}  // namespace
}  // namespace voq::pkg::voq
