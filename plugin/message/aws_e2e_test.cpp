// End to end with the real AWS IoT connection and a real mosquitto broker: a group that polls the
// fake tag hub publishes each body on its topic.
#include <gtest/gtest.h>

#include <memory>

#include "connections/aws/dm_entry.h"
#include "plugin/message/test_fixture.h"
#include "testing/mosquitto/broker.h"
#include "testing/mosquitto/cloud_subscriber.h"
#include "testing/mosquitto/pki.h"
#include "testing/mosquitto/process.h"

namespace voq::plugin::message {
namespace {

namespace tm = ::voq::testing::mosquitto;
using namespace std::chrono_literals;
using ::voq::testing::support::Eventually;

// Joins the message fixture's plugin and fake tag hub to a real broker over TLS certificates made
// for the run. The certificates and the broker are shared by the suite, while each test has its
// own connection.
class AwsEndToEndTest : public testing::MessageFixture {
 protected:
  static void SetUpTestSuite() {
    pki_ = std::make_unique<tm::TempDir>("message-aws");
    certs_ = std::make_unique<tm::Certificates>(tm::MakeCertificates(pki_->path()));
    // The broker is built from the folder and the certificates, so it comes last here and goes
    // first in TearDownTestSuite.
    broker_ = std::make_unique<tm::Broker>(pki_->path(), *certs_);
  }
  static void TearDownTestSuite() {
    broker_.reset();
    certs_.reset();
    pki_.reset();
  }
  void TearDown() override {
    // The groups stop with the worker first; the connection then deregisters from nothing.
    MessageFixture::TearDown();
    // The entry is still null when a test ended before creating it.
    if (entry_) (void)entry_->Stop();
    entry_.reset();
  }

  static inline std::unique_ptr<tm::TempDir> pki_;
  static inline std::unique_ptr<tm::Certificates> certs_;
  static inline std::unique_ptr<tm::Broker> broker_;
  std::shared_ptr<connections::aws::DmEntry> entry_;
};

TEST_F(AwsEndToEndTest, APollingGroupPublishesItsBodiesOnItsTopic) {
  ServeTag(42);
  Write(File(), "[" + Group(3, true, true, "dev/group") + "]");
  Start(Fast());
  // The subscriber starts before the connection does, so it is listening when the first body is
  // published.
  auto cloud = tm::CloudSubscriber::Start(*certs_, broker_->port(), {"dev/#"});
  ASSERT_TRUE(cloud) << cloud.error().message();

  connections::aws::Connection settings;
  settings.Host = "localhost";
  settings.DeviceID = "device-1";
  settings.RootCaPath = certs_->ca.cert.string();
  settings.CertPath = certs_->client.cert.string();
  settings.KeyPath = certs_->client.key.string();
  settings.KeepAlive = 60;
  settings.ConnectionID = "voq-1";
  settings.Origin = "VOQ App";
  connections::aws::Defaults defaults;
  defaults.port = broker_->port();
  // Short intervals keep the test from waiting on the connection's usual pace.
  defaults.callbacks.send_interval = 10ms;
  defaults.callbacks.connect_interval = 100ms;
  entry_ = connections::aws::New(settings, defaults);
  ASSERT_TRUE(entry_->Start());

  // Two messages are awaited because one would not show that the group goes on polling.
  ASSERT_TRUE(Eventually([&] { return (*cloud)->Received().size() >= 2; }, 30s));
  for (const auto& message : (*cloud)->Received()) {
    EXPECT_EQ(message.Topic, "dev/group");
    // The 42 given to ServeTag must arrive in the built-in layout, nested by provider, source and
    // tag.
    EXPECT_EQ(message.Payload,
              R"({"tags":{"P":{"S":{"A":{"values":[{"updateTimeStamp":"2023-11-14T22:13:20.000Z","value":42}]}}}}})");
  }
  EXPECT_EQ(plugin_->GetMonitor()[0].items(2).stringdata(), "ready");
}

}  // namespace
}  // namespace voq::plugin::message
