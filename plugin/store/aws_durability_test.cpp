// Store-and-forward with the real AWS IoT connection against a real mosquitto broker: while the
// broker is away, a message group's messages are handed back and kept; once it is back and the
// connection reconnects (as the device-management service does), every message reaches the cloud
// in order.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "connections/aws/dm_entry.h"
#include "internal/orvanta/certmgmt/tls_certificate.h"
#include "pkg/ipc/client.h"
#include "pkg/ipc/metadata.h"
#include "plugin/store/plugin.h"
#include "plugin/store/setting_file.h"
#include "plugin/store/store_test_fixture.h"
#include "testing/mosquitto/broker.h"
#include "testing/mosquitto/cloud_subscriber.h"
#include "testing/mosquitto/pki.h"
#include "testing/mosquitto/process.h"

namespace voq::plugin::store {
namespace {

namespace tm = ::voq::testing::mosquitto;
namespace mqtt = connections::aws::mqtt;
using namespace std::chrono_literals;
using ::voq::testing::support::Eventually;

constexpr auto kBound = 20s;

// The cloud's side: every device-to-cloud message on "dev/#", in arrival order.
std::unique_ptr<tm::CloudSubscriber> StartCloud(const tm::Certificates& certs, int port) {
  // A failed start is recorded as a test failure and comes back as null. The streamed text is
  // evaluated only when the expectation fails, so error() is not called on a result that holds a
  // subscriber.
  auto cloud = tm::CloudSubscriber::Start(certs, port, {"dev/#"}, kBound);
  EXPECT_TRUE(cloud) << cloud.error().message();
  return cloud ? std::move(*cloud) : nullptr;
}

// The certificate folder, the certificates and the broker are shared by the suite; the connection
// and the message group's client belong to one test and are released in BeforeWorkerStop, while
// the fixture's worker is still there.
class AwsDurabilityTest : public testing::StoreFixture {
 protected:
  static void SetUpTestSuite() {
    pki_ = std::make_unique<tm::TempDir>("store-aws");
    certs_ = std::make_unique<tm::Certificates>(tm::MakeCertificates(pki_->path()));
    // The broker is built last because it takes both the folder and the certificates made in it;
    // TearDownTestSuite releases them in the reverse order.
    broker_ = std::make_unique<tm::Broker>(pki_->path(), *certs_);
  }
  static void TearDownTestSuite() {
    broker_.reset();
    certs_.reset();
    pki_.reset();
  }
  void BeforeWorkerStop() override {
    group_.reset();
    entry_.reset();
  }

  static inline std::unique_ptr<tm::TempDir> pki_;
  static inline std::unique_ptr<tm::Certificates> certs_;
  static inline std::unique_ptr<tm::Broker> broker_;
  std::shared_ptr<connections::aws::DmEntry> entry_;
  std::unique_ptr<pkg::ipc::Client> group_;
};

TEST_F(AwsDurabilityTest, MessagesKeptWhileTheBrokerIsAwayReachTheCloudInOrder) {
  const std::string conf_folder = internal::util::GetCloudSetting().ConfigFolderPath + "/store";
  std::filesystem::create_directories(conf_folder);
  // The setting has to be on disk before StartWorker, and its file name has to match the
  // ConnectionID given to the connection below.
  ASSERT_TRUE(WriteFileAtomic(conf_folder + "/voq-1.json",
                              R"({"enable":true,"targetDiskName":"Data","desiredDiskCacheSizeMB":10,)"
                              R"("timeToLiveSec":7200,"dropBehavior":"oldest"})"));
  PluginOptions plugin_options;
  plugin_options.storer = FastOptions();
  worker_->AddPlugin("store", [&](const internal::task::ContextPtr& ctx, types::RemoteWorker& worker) {
    return NewWithOptions(ctx, worker, plugin_options);
  });
  StartWorker();

  auto cloud = StartCloud(*certs_, broker_->port());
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
  pkg::ipc::ConnnectionCliPtr at_worker;
  // The assignment inside the condition is wanted: at_worker keeps the client that was found, and
  // its Status is watched again when the broker is killed.
  ASSERT_TRUE(Eventually([&] { return (at_worker = worker_->GetClientPool().Get("voq-1")) && at_worker->Status; }));
  // Nothing is sent before this holds, since the outage below relies on messages going back to the
  // store.
  ASSERT_TRUE(Eventually([&] { return entry_->GetCallBacks()->IsStoreMessage(); })) << "the store registered";

  group_ = std::make_unique<pkg::ipc::Client>(internal::util::GetCloudSetting().RemoteCtrlUnixSock);
  ASSERT_TRUE(group_->Connect({{pkg::ipc::kMetadataType, {pkg::ipc::kTypePlugin}},
                               {pkg::ipc::kMetadataConnectionID, {"voq-1"}},
                               {pkg::ipc::kMetadataOrigin, {"message-group:voq-1:1"}}},
                              100ms));
  const std::int64_t group_id = 100'000'000'000'000'000;
  ASSERT_TRUE(group_->SendMsg(group_id + 1, NowMs(), {}, "dev/data", "m-1"));
  // One message through the whole path first, so that a later failure points at the outage and not
  // at the setup.
  ASSERT_TRUE(Eventually([&] { return cloud->Payloads() == std::vector<std::string>{"m-1"}; }));

  // The broker goes away: messages go back to the store.
  cloud.reset();
  broker_->Kill();
  // Sending starts only after the worker sees the connection as down; earlier messages could still
  // count on a live connection.
  ASSERT_TRUE(Eventually([&] { return !at_worker->Status; }));
  std::vector<std::string> expected;
  for (int i = 2; i <= 30; ++i) {
    ASSERT_TRUE(group_->SendMsg(group_id + i, NowMs(), {}, "dev/data", "m-" + std::to_string(i)));
    expected.push_back("m-" + std::to_string(i));
  }
  // The loop ran from 2 to 30, so 29 rows must be held; m-1 was delivered before and must not be
  // among them.
  ASSERT_TRUE(Eventually([&] { return StoredIDs().size() == 29; })) << StoredIDs().size();

  // Back, and reconnected as the service does: every message reaches the cloud, in order.
  broker_->Restart();
  // This subscriber starts with an empty list, hence expected begins at m-2. It is started before
  // Reconnect so that it is listening when the stored messages are published.
  cloud = StartCloud(*certs_, broker_->port());
  ASSERT_TRUE(entry_->Reconnect());
  // Waiting for the size alone lets a wrong order or a duplicate show up as a readable difference
  // in the next check instead of a timeout.
  ASSERT_TRUE(Eventually([&] { return cloud->Payloads().size() >= expected.size(); }, 60s));
  EXPECT_EQ(cloud->Payloads(), expected);
  // Delivered rows must also leave the store, or they would be sent again later.
  ASSERT_TRUE(Eventually([&] { return StoredIDs().empty(); }));
}

}  // namespace
}  // namespace voq::plugin::store
