// End to end with the real AWS IoT connection and a real mosquitto broker: a group that polls the
// fake tag hub publishes each body on its topic.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "connections/aws/dm_entry.h"
#include "internal/orvanta/certmgmt/tls_certificate.h"
#include "plugin/message/test_fixture.h"
#include "testing/mosquitto/broker.h"
#include "testing/mosquitto/pki.h"
#include "testing/mosquitto/process.h"

namespace voq::plugin::message {
namespace {

namespace tm = ::voq::testing::mosquitto;
namespace mqtt = connections::aws::mqtt;
using namespace std::chrono_literals;
using ::voq::testing::support::Eventually;

constexpr auto kBound = 20s;

// The cloud's side: every message on "dev/#" with its topic, in arrival order.
class Cloud {
 public:
  Cloud(const tm::Certificates& certs, int port) {
    internal::orvanta::certmgmt::TLSCertificate source{certs.ca.cert, certs.client_rsa.cert, certs.client_rsa.key,
                                                       std::nullopt};
    auto tls = source.GetTLS(port, "localhost", "1.2", true);
    EXPECT_TRUE(tls) << tls.error().message();
    mqtt::ClientOptions options;
    options.Host = "localhost";
    options.Port = port;
    options.ClientID = "cloud";
    options.TLS = *tls;
    client_ = std::make_unique<mqtt::Client>(std::move(options));
    EXPECT_TRUE(client_->Connect().Await(kBound));
    EXPECT_TRUE(client_
                    ->Subscribe("dev/#", 1,
                                [this](mqtt::Client&, const mqtt::Message& message) {
                                  std::lock_guard lock(mutex_);
                                  received_.emplace_back(message.Topic, message.Payload);
                                })
                    .Await(kBound));
  }
  std::vector<std::pair<std::string, std::string>> Received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> received_;
  std::unique_ptr<mqtt::Client> client_;
};

class AwsEndToEndTest : public testing::MessageFixture {
 protected:
  static void SetUpTestSuite() {
    pki_ = std::make_unique<tm::TempDir>("message-aws");
    certs_ = std::make_unique<tm::Certificates>(tm::MakeCertificates(pki_->path()));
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
  Cloud cloud(*certs_, broker_->port());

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
  defaults.callbacks.send_interval = 10ms;
  defaults.callbacks.connect_interval = 100ms;
  entry_ = connections::aws::New(settings, defaults);
  ASSERT_TRUE(entry_->Start());

  ASSERT_TRUE(Eventually([&] { return cloud.Received().size() >= 2; }, 30s));
  for (const auto& [topic, payload] : cloud.Received()) {
    EXPECT_EQ(topic, "dev/group");
    EXPECT_EQ(payload,
              R"({"tags":{"P":{"S":{"A":{"values":[{"updateTimeStamp":"2023-11-14T22:13:20.000Z","value":42}]}}}}})");
  }
  EXPECT_EQ(plugin_->GetMonitor()[0].items(2).stringdata(), "ready");
}

}  // namespace
}  // namespace voq::plugin::message
