// The service with the real AWS IoT connection on a real mosquitto broker that requires the device
// certificate: the provisioning runs in the connection's connect handler, the update report goes
// out through the connection's core, and a lost link comes back through the reconnect task.
#include <gtest/gtest.h>

#include "connections/aws/dm_entry.h"
#include "pkg/voq/service_test_fixture.h"
#include "testing/mosquitto/broker.h"

namespace voq::pkg::voq::testing_service {
namespace {

class ServiceAwsTest : public VoqServiceTest {
 protected:
  void SetUp() override {
    VoqServiceTest::SetUp();
    if (HasFatalFailure()) return;
    broker_dir_ = std::make_unique<testing::mosquitto::TempDir>("voq-service-broker");
    testing::mosquitto::BrokerOptions options;
    options.ca_file = pki_->device_ca.cert;
    options.cert_file = pki_->server.cert;
    options.key_file = pki_->server.key;
    broker_ = std::make_unique<testing::mosquitto::Broker>(broker_dir_->path(), std::move(options));
    fs::copy_file(pki_->root.cert, root_ / "conf" / "aws_default_rootCa.crt");
    real_factory_ = std::make_unique<ScopedAwsConnectionFactory>([this](const connections::aws::Connection& settings) {
      connections::aws::Defaults defaults;
      defaults.port = broker_->port();
      // The connection's own bound on a connect (10 waits of 1 s): the wait ends at the broker's
      // answer, and a connect that outlasted a shorter bound on a loaded machine failed, came up
      // late anyway and met the next pass's new registration, which took the update report with it.
      defaults.report_spacing = 10ms;
      defaults.restart_process = [](const internal::util::Entry&, const std::string& message) {
        ADD_FAILURE() << "restart asked: " << message;
      };
      return connections::aws::New(settings, std::move(defaults));
    });
    platform_->app().script("GET", "/api/v1/audits?names=softwarePackageUpdate&limit=1",
                            testing::fakeplatform::Answer::Json(
                                200, R"({"data":[{"id":42,"message":"done","createdAt":"2025-03-05T13:01:57Z"}]})"));
  }

  void TearDown() override {
    StopWorker();
    real_factory_.reset();
    broker_.reset();
    broker_dir_.reset();
    VoqServiceTest::TearDown();
  }

  bool BrokerLogged(const std::string& text) const { return broker_->Log().find(text) != std::string::npos; }

  std::unique_ptr<testing::mosquitto::TempDir> broker_dir_;
  std::unique_ptr<testing::mosquitto::Broker> broker_;
  std::unique_ptr<ScopedAwsConnectionFactory> real_factory_;
};

TEST_F(ServiceAwsTest, ConnectsReportsTheUpdateAndComesBackAfterALoss) {
  WriteEnabledRecord();
  StartWorker();
  ASSERT_TRUE(WaitStatus(kStatusConnected)) << LogText();
  // The report went through the connection's core before its topics were subscribed.
  EXPECT_TRUE(Eventually([&] { return BrokerLogged("'voq/SN0000000042/sysmsg'"); })) << broker_->Log() << LogText();
  // Recorded once the broker acknowledged it.
  EXPECT_TRUE(
      Eventually([&] { return conf::ReadFile(CurrentServiceDefaults()->UpdateStateFile).value_or("") == "42,done"; }));
  EXPECT_TRUE(Eventually([&] { return BrokerLogged("$aws/things/SN0000000042/shadow/get/accepted"); }));
  ASSERT_EQ(plugins_.received("messages", "PUT", "").size(), 1u);

  broker_->Kill();
  ASSERT_TRUE(WaitStatus(kStatusDisconnect, "failed")) << LogText();
  broker_->Restart();
  ASSERT_TRUE(Eventually([&] { return Statuses().size() >= 4 && Statuses().back() == kStatusConnected; })) << LogText();
  EXPECT_TRUE(Eventually([&] {
    std::vector<std::string> ids = AuditIDs();
    return ids.size() >= 3 && ids.front() == "CI06" && ids.back() == "CI06";
  }));
  EXPECT_EQ(plugins_.received("messages", "GET", "").size(), 1u) << "provisioned once";
  EXPECT_EQ(registration().requests().size(), 1u) << "the same connection came back";
}

}  // namespace
}  // namespace voq::pkg::voq::testing_service
