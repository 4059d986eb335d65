// A reboot asked for by the cloud, end to end: a job on a real mosquitto broker (TLS, client
// certificates) reaches the real AWS IoT connection, the worker's command dispatch and this plugin;
// the job's update carries "rebooting", and the fake platform is asked to reboot 5 s later.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "connections/aws/dm_entry.h"
#include "internal/orvanta/certmgmt/tls_certificate.h"
#include "internal/util/settings.h"
#include "pkg/remote/worker.h"
#include "plugin/apiv1/plugin.h"
#include "testing/fakeplatform/local_platform.h"
#include "testing/mosquitto/broker.h"
#include "testing/mosquitto/cloud_subscriber.h"
#include "testing/mosquitto/pki.h"
#include "testing/mosquitto/process.h"
#include "testing/support/support.h"

namespace voq::plugin::apiv1 {
namespace {

namespace tm = ::voq::testing::mosquitto;
namespace mqtt = connections::aws::mqtt;
using namespace std::chrono_literals;
using ::voq::testing::support::Eventually;

constexpr auto kBound = 20s;

TEST(RebootEndToEnd, JobAnswersRebootingAndThePlatformIsAskedFiveSecondsLater) {
  tm::TempDir dir("apiv1-aws");
  const auto certs = tm::MakeCertificates(dir.path());
  tm::Broker broker(dir.path(), certs);
  auto local = testing::fakeplatform::LocalPlatform::Start("apiv1-platform");
  ASSERT_TRUE(local) << local.error().message();
  auto& platform = (*local)->platform();

  auto setting = internal::util::DefaultCloudSetting(false, "t0k");
  setting.UnixSock = (dir.path() / "connMgmt.sock").string();
  setting.RemoteCtrlUnixSock = (dir.path() / "remotectrl.sock").string();
  setting.ConfigFolderPath = (dir.path() / "conf").string();
  std::filesystem::create_directories(setting.ConfigFolderPath);
  internal::util::SetCloudSettingForTesting(setting);
  pkg::remote::WorkerOptions options;
  options.unix_sock = setting.UnixSock;
  options.remote_ctrl_sock = setting.RemoteCtrlUnixSock;
  options.remote_api_prefix = setting.RemoteAPIPrefix;
  options.stop_bound = 1s;
  auto worker = pkg::remote::Worker::Manager(options);
  worker->AddPlugin("apiV1", New);
  worker->Start((dir.path() / "ready").string());

  // The cloud's side of the jobs: publishes to the thing's topics and keeps the job updates.
  auto cloud = tm::CloudSubscriber::Start(certs, broker.port(), {"$aws/things/+/jobs/+/update"}, kBound);
  ASSERT_TRUE(cloud) << cloud.error().message();
  connections::aws::Connection connection;
  connection.Host = "localhost";
  connection.DeviceID = "device-1";
  connection.RootCaPath = certs.ca.cert.string();
  connection.CertPath = certs.client.cert.string();
  connection.KeyPath = certs.client.key.string();
  connection.KeepAlive = 60;
  connection.SupportTwin = true;  // as the service connects: the thing's topics, jobs included
  connection.ConnectionID = "voq-1";
  connection.Origin = "VOQ App";
  connections::aws::Defaults defaults;
  defaults.port = broker.port();
  defaults.callbacks.send_interval = 10ms;
  defaults.callbacks.connect_interval = 100ms;
  auto entry = connections::aws::New(connection, defaults);
  ASSERT_TRUE(entry->Start());
  ASSERT_TRUE(Eventually([&] {
    auto at_worker = worker->GetClientPool().Get("voq-1");
    return at_worker && at_worker->Status.load();
  }));
  // The job topics are subscribed once the connection is up; a job sent before would be lost.
  ASSERT_TRUE(Eventually(
      [&] { return broker.Log().find("device-1 1 $aws/things/device-1/jobs/notify-next") != std::string::npos; }));

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE((*cloud)->Publish("$aws/things/device-1/jobs/notify-next",
                                R"({"execution":{"jobId":"job-7","jobDocument":{"name":"system-reboot","payload":{}},)"
                                R"("executionNumber":1,"versionNumber":2}})",
                                kBound));
  ASSERT_TRUE(Eventually([&] { return !(*cloud)->Payloads().empty(); }));
  EXPECT_EQ((*cloud)->Payloads().front(),
            "{\n\t\t\"status\": \"SUCCEEDED\",\n\t\t\"statusDetails\": {\"data\":\"rebooting\"},\n"
            "\t\t\"expectedVersion\": 2,\n\t\t\"executionNumber\": 1,\n\t\t\"includeJobExecutionState\": false,\n"
            "\t\t\"includeJobDocument\": false,\n\t\t\"stepTimeoutInMinutes\": 1\n\t}");
  EXPECT_TRUE(platform.system().reboots().empty()) << "the reply comes first";

  ASSERT_TRUE(Eventually([&] { return !platform.system().reboots().empty(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 4900ms);
  const auto reboot = platform.system().reboots().front();
  EXPECT_EQ(reboot.body, R"({"now":true})");
  EXPECT_EQ(reboot.header("Authorization"), "Bearer t0k");

  entry.reset();
  worker->Stop();
  worker.reset();
}

}  // namespace
}  // namespace voq::plugin::apiv1
