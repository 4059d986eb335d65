// The service as the daemon makes it, with the real VPN facade over a temporary VPN folder and the
// fake openvpn program: the arbitration drives the real client, the ready flag reaches the VPN's
// record, its routes are bound, and the client ends with the service.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "pkg/voq/openvpn_control.h"
#include "pkg/voq/register.h"
#include "pkg/voq/service_test_fixture.h"
#include "testing/fakeopenvpn/fake_openvpn.h"

namespace voq::pkg::voq::testing_service {
namespace {

using nlohmann::json;
using testing::fakeplatform::Answer;

class ServiceVpnTest : public VoqServiceTest {
 protected:
  void SetUp() override {
    VoqServiceTest::SetUp();
    if (HasFatalFailure()) return;
    // Where the fixture's VPN places look for the programs.
    programs_ = std::make_unique<::voq::testing::fakeopenvpn::FakePrograms>((root_ / "bin").string());
    programs_->set_wait();
  }

  // The VPN's saved settings, before the service is made.
  void WriteVPNSetting(const std::string& text) {
    fs::create_directories(root_ / "conf" / "openvpn");
    ASSERT_TRUE(
        conf::WriteFileAtomic((root_ / "conf" / "openvpn" / "configuration.json").string(), text, fs::perms(0644)));
  }
  // Hosts the service the way the daemon does and starts the worker.
  void StartDaemonService() {
    worker_->AddService(kServiceName, kServiceDisplayName, NewWithFacade);
    voq_ = dynamic_cast<Voq*>(worker_->GetService(kServiceName).get());
    ASSERT_NE(voq_, nullptr);
    ASSERT_NE(dynamic_cast<OpenVPNControl*>(voq_->ovpn()), nullptr) << "the daemon's service has the facade";
    voq_->setStatusChannel(channel_);
    worker_->Start((root_ / "ready").string());
    WaitForHTTP();
  }
  // The VPN's record through its own route (which answers also while the client's state cannot be
  // read: the fake program has no management socket).
  json VPNRecord() {
    const auto reply = Api("GET", "/api/v1/openvpn", "", "");
    EXPECT_EQ(reply.status, 200) << reply.body << reply.error;
    return json::parse(reply.body, nullptr, false).value("data", json());
  }
  std::string PidFile() const { return CurrentServiceDefaults()->VPNPlaces.pid_file; }

  std::unique_ptr<::voq::testing::fakeopenvpn::FakePrograms> programs_;
};

TEST_F(ServiceVpnTest, AUserVPNSwitchesTheConnectionOffAndEndsWithTheService) {
  WriteEnabledRecord();
  WriteVPNSetting(R"({"enable":true,"profile":"sample.ovpn"})");
  StartDaemonService();

  // The connection was switched off and saved so; the user's client runs on its profile.
  EXPECT_TRUE(Logged("invalid config, VOQ and OpenVPN are both enable"));
  EXPECT_FALSE(DecodeSetting(ReadInFolder(kSettingFile)).value().Conn.Enable);
  ASSERT_TRUE(Eventually([&] { return fs::exists(PidFile()); }));
  const auto configs = programs_->configs();
  ASSERT_FALSE(configs.empty());
  EXPECT_EQ(configs.back(),
            conf::ReadFile((root_ / "conf" / "openvpn" / "conf.d" / "sample.ovpn").string()).value_or(""));
  EXPECT_FALSE(voq_->Ready);
  EXPECT_TRUE(Made().empty()) << "no connection run";

  // The VPN's own routes are on the worker's HTTP API.
  const json record = VPNRecord();
  EXPECT_EQ(record["enable"], true) << record;
  EXPECT_EQ(record["profile"], "sample.ovpn");
  EXPECT_NE(record["version"], "") << "the fake program answers --version";

  // The worker stops the service: the client ends.
  StopWorker();
  EXPECT_FALSE(fs::exists(PidFile()));
}

TEST_F(ServiceVpnTest, TheVPNIsReadyOnlyWhileTheConnectionIsOff) {
  // One pass, which finds the device deleted; the VPN's ready flag is read as it happens.
  WriteEnabledRecord(100);
  std::atomic<int> ready_at_registration{-1};
  registration().routes().respond("POST", "/api/v1/register", [this, &ready_at_registration](const auto&) {
    auto* vpn = dynamic_cast<OpenVPNControl*>(voq_->ovpn());
    ready_at_registration = vpn->facade().manager()->GetReady() ? 1 : 0;
    return Answer::Json(200, R"({"error":{"code":110,"message":"Device is already deleted"}})");
  });
  StartDaemonService();
  ASSERT_TRUE(Eventually([&] { return Logged("thing deleted"); })) << LogText();
  EXPECT_EQ(ready_at_registration.load(), 0) << "not ready while the connection runs";
  EXPECT_EQ(VPNRecord()["ready"], true) << "ready once the device is deleted";
  EXPECT_TRUE(programs_->calls().empty()) << "a disabled VPN does not run";
}

TEST_F(ServiceVpnTest, AVPNWhoseProfileIsGoneIsLeftOffAndTheServiceStarts) {
  WriteVPNSetting(R"({"type":"openvpn","enable":true,"ready":true,"profile":"gone.ovpn"})");
  StartDaemonService();
  EXPECT_TRUE(Logged("enable OpenVPN failed, error: target profile is not found"));
  EXPECT_EQ(Api("GET", "/api/v1/voq", "", "").status, 200) << "the service's routes are served";
  json record = VPNRecord();
  EXPECT_EQ(record["enable"], false) << record;
  EXPECT_EQ(record["status"], "connect failed");
  EXPECT_EQ(record["ready"], true);
  EXPECT_TRUE(voq_->Ready);
  EXPECT_TRUE(programs_->calls().empty());

  // The user switches it off, and on again once another profile is chosen.
  auto reply = Api("PUT", "/api/v1/openvpn", R"({"enable":false})", "");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(VPNRecord()["status"], "disconnected");
  auto* vpn = dynamic_cast<OpenVPNControl*>(voq_->ovpn());
  vpn->facade().manager()->SetProfile("sample.ovpn");
  ASSERT_TRUE(Eventually([&] { return !voq_->busy(); }));
  reply = Api("PUT", "/api/v1/openvpn", R"({"enable":true})", "");
  EXPECT_EQ(reply.status, 200) << reply.body;
  ASSERT_TRUE(Eventually([&] { return !programs_->calls().empty(); }));
}

TEST_F(ServiceVpnTest, NeitherEnabledLeavesTheVPNReady) {
  StartDaemonService();
  EXPECT_TRUE(Logged("skip start, false"));
  EXPECT_EQ(VPNRecord()["ready"], true);
  EXPECT_TRUE(voq_->Ready);
}

}  // namespace
}  // namespace voq::pkg::voq::testing_service
