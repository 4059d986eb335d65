#include "pkg/voq/openvpn/status.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <utility>

#include "pkg/voq/openvpn/openvpn.h"
#include "pkg/voq/openvpn/test_fixture.h"
#include "testing/fakeopenvpn/management.h"

namespace voq::pkg::voq::openvpn {
namespace {

namespace fs = std::filesystem;
using testing::fakeopenvpn::FakeManagement;
using testing::support::Eventually;

class StatusTest : public VpnTest {
 protected:
  // A manager whose client runs (the fake waits, or waits at the gate) on "user.ovpn", and
  // openvpn's management socket.
  void StartEnabled(bool gate = false) {
    if (gate) {
      programs_->set_gate();
    } else {
      programs_->set_wait();
    }
    manager_ = NewManager();
    ASSERT_TRUE(manager_);
    WriteProfile("user.ovpn");
    auto management = FakeManagement::Start(places_.management_socket);
    ASSERT_TRUE(management) << management.error().message();
    management_ = std::move(*management);
    ASSERT_TRUE(manager_->UpdateSetting(R"({"profile":"user.ovpn","enable":true})"));
    ASSERT_TRUE(manager_->client());
  }
  void TearDown() override {
    manager_.reset();
    management_.reset();
    VpnTest::TearDown();
  }
  std::string Dial(const std::string& reason) const {
    return "dial unix " + places_.management_socket + ": connect: " + reason;
  }

  std::unique_ptr<OvpnManager> manager_;
  std::unique_ptr<FakeManagement> management_;
};

TEST_F(StatusTest, ConnectedStateSetsBothAddressesAndPostsOnce) {
  StartEnabled();
  Setting setting = manager_->GetSetting();
  ASSERT_FALSE(setting.error) << setting.error->message();
  EXPECT_TRUE(setting.config.Connected);
  EXPECT_EQ(setting.config.Status, "connected");
  EXPECT_EQ(setting.config.Nwk.LocalIP, "10.8.0.6");
  EXPECT_EQ(setting.config.Nwk.RemoteIP, "198.51.100.7");
  // The client's "quit" may reach the fake just after the state was read.
  EXPECT_TRUE(Eventually([&] { return management_->commands() == std::vector<std::string>{"state", "quit"}; }));

  management_->set_state_answer(testing::fakeopenvpn::StateLine("CONNECTED", "10.8.0.10", "198.51.100.9"));
  setting = manager_->GetSetting();
  EXPECT_EQ(setting.config.Nwk.LocalIP, "10.8.0.10");
  EXPECT_EQ(setting.config.Nwk.RemoteIP, "198.51.100.9");
  EXPECT_EQ(AuditEvents(), (std::vector<std::vector<std::string>>{{"CI06", "OpenVPN Client", ""}}));

  // Another state while connected: disconnected, once.
  management_->set_state_answer(testing::fakeopenvpn::StateLine("RECONNECTING", "", ""));
  setting = manager_->GetSetting();
  EXPECT_FALSE(setting.error);
  EXPECT_FALSE(setting.config.Connected);
  EXPECT_EQ(setting.config.Status, "disconnected");
  EXPECT_EQ(setting.config.Nwk.LocalIP, "");
  (void)manager_->GetSetting();
  EXPECT_EQ(AuditEvents().size(), 2u);
  EXPECT_EQ(AuditEvents().back(), (std::vector<std::string>{"CI07", "OpenVPN Client", "OpenVPN Server"}));
}

TEST_F(StatusTest, AnAnswerWithoutAStateLineFailsWithAnEmptyErrorAtEveryPoll) {
  StartEnabled();
  management_->set_state_answer("END\r\n");
  for (int poll = 1; poll <= 2; ++poll) {
    const Setting setting = manager_->GetSetting();
    ASSERT_TRUE(setting.error);
    EXPECT_EQ(setting.error->message(), "");
    EXPECT_EQ(setting.config.Status, "connect failed");
    EXPECT_FALSE(setting.config.Connected);
    EXPECT_EQ(AuditEvents().size(), static_cast<std::size_t>(poll));
  }
  EXPECT_EQ(AuditEvents().back(), (std::vector<std::string>{"CI07", "OpenVPN Client", "OpenVPN Server"}));

  // A connection that ends without a word is a failed poll too.
  management_->set_mode(FakeManagement::Mode::Close);
  const Setting setting = manager_->GetSetting();
  ASSERT_TRUE(setting.error);
  EXPECT_EQ(setting.config.Status, "connect failed");
}

TEST_F(StatusTest, ARefusedSocketMeansConnecting) {
  StartEnabled();
  ASSERT_TRUE(Eventually([&] { return programs_->calls().size() == 1; }));
  management_->set_mode(FakeManagement::Mode::Refuse);
  const Setting setting = manager_->GetSetting();
  ASSERT_TRUE(setting.error);
  EXPECT_EQ(setting.error->message(), Dial("connection refused"));
  EXPECT_EQ(setting.config.Status, "connecting");
  EXPECT_FALSE(setting.config.Connected);
  EXPECT_TRUE(Logged("connecting " + places_.management_socket + " is not read"));
  EXPECT_EQ(programs_->calls().size(), 1u);
}

// openvpn makes its socket a moment after it starts and removes it as it ends: while its process
// runs, or has ended and not yet been waited for, a poll that finds no socket leaves it be.
TEST_F(StatusTest, AMissingSocketWhileOpenvpnRunsMeansConnecting) {
  StartEnabled();
  ASSERT_TRUE(Eventually([&] { return programs_->calls().size() == 1; }));
  management_->remove();
  for (int poll = 0; poll < 2; ++poll) {
    const Setting setting = manager_->GetSetting();
    ASSERT_TRUE(setting.error);
    EXPECT_EQ(setting.error->message(), Dial("no such file or directory"));
    EXPECT_EQ(setting.config.Status, "connecting");
  }
  EXPECT_EQ(LogCount("restart OpenVPN client"), 0u);
  EXPECT_EQ(programs_->calls().size(), 1u);
}

// Between the runs of an openvpn that ended cleanly nothing runs: a missing socket then restarts
// the client, once however many polls find it missing.
TEST_F(StatusTest, AMissingSocketRestartsTheClientOnceForOverlappingPolls) {
  places_.rerun_pause = std::chrono::hours(1);
  StartEnabled(true);
  ASSERT_TRUE(Eventually([&] { return programs_->release_gate(); }));
  const auto client = manager_->client();
  ASSERT_TRUE(Eventually([&] { return !client->live(); }));
  EXPECT_FALSE(client->err());
  management_->remove();
  constexpr int kPolls = 3;
  std::vector<Setting> results(kPolls);
  {
    std::vector<std::jthread> polls;
    // The polls all find the socket missing before any of them may restart.
    auto hold = manager_->HoldControlForTesting();
    for (int i = 0; i < kPolls; ++i) polls.emplace_back([&, i] { results[i] = manager_->GetSetting(); });
    ASSERT_TRUE(Eventually([&] { return LogCount("restart OpenVPN client") == kPolls; }));
    hold.unlock();
  }
  for (const Setting& result : results) {
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->message(), Dial("no such file or directory"));
  }
  // Every poll has returned, so every restart it made is logged by now.
  EXPECT_EQ(LogCount("stop vpn"), 1u);
  ASSERT_TRUE(Eventually([&] { return programs_->calls().size() == 2; }));
  EXPECT_EQ(manager_->Config().Status, "connecting");
}

// An openvpn that ends by itself for good (here as openvpn does on a profile it cannot use) is no
// connection in progress: the status says the connection failed, the log says how openvpn ended
// and why, and nothing polls or restarts it. The switch-off still reads "disconnected".
TEST_F(StatusTest, NoPollWhileDisabledAndAFailedOpenvpnReadsConnectFailed) {
  StartEnabled();
  ASSERT_TRUE(manager_->apply(false));
  (void)manager_->GetSetting();
  EXPECT_EQ(management_->connections(), 0);

  programs_->set_log(
      "2026-01-05 10:00:00 Note: --cipher is not set.\n"
      "Options error: No client-side authentication method is specified.  You must use either "
      "--cert/--key, --pkcs12, or --auth-user-pass\n"
      "Use --help for more information.\n");
  programs_->set_exit(1);
  ASSERT_TRUE(manager_->apply(true));
  const auto client = manager_->client();
  ASSERT_TRUE(Eventually([&] { return client->ended(); }));
  for (int poll = 0; poll < 2; ++poll) {
    const Setting setting = manager_->GetSetting();
    EXPECT_FALSE(setting.error);
    EXPECT_EQ(setting.config.Status, "connect failed");
    EXPECT_FALSE(setting.config.Connected);
    EXPECT_TRUE(setting.config.Enable);
  }
  EXPECT_EQ(management_->connections(), 0);
  EXPECT_EQ(manager_->client(), client) << "the failed openvpn is not started again";
  EXPECT_EQ(client->runs(), 1);
  EXPECT_EQ(LogCount("openvpn ended by itself (exit status 1), its last error line: Options error: No client-side "
                     "authentication method is specified."),
            1u);

  ASSERT_TRUE(manager_->apply(false));
  EXPECT_EQ(manager_->GetSetting().config.Status, "disconnected");
  // A stop is no failure of openvpn's own.
  EXPECT_EQ(LogCount("openvpn ended by itself"), 1u);
}

TEST_F(StatusTest, ReportsFromTheHookScripts) {
  auto manager = NewManager();
  ASSERT_TRUE(manager);

  auto missing = manager->UpdateStatusEvent(R"({"network":{"localIp":"10.8.0.6"}})");
  EXPECT_EQ(missing.error().message(), "request body missing property `connected`");
  EXPECT_FALSE(manager->UpdateStatusEvent("{not json"));
  EXPECT_EQ(manager->UpdateStatusEvent(R"({"connected":"yes"})").error().message(),
            "json: cannot unmarshal string into Go struct field OvpnConfig.connected of type bool");
  EXPECT_EQ(manager->Config().Status, "disconnected");
  EXPECT_TRUE(AuditEvents().empty());

  // Up: no netmask but a gateway, so the netmask comes from the device.
  ASSERT_TRUE(manager->UpdateStatusEvent(
      R"({"network":{"netmask":"","gateway":"10.8.0.1","remoteIp":"198.51.100.7"},"dev":"lo","connected":true})"));
  OvpnConfig config = manager->Config();
  EXPECT_TRUE(config.Connected);
  EXPECT_EQ(config.Status, "connected");
  EXPECT_EQ(config.Nwk.Netmask, "255.0.0.0");
  EXPECT_EQ(config.Nwk.Gateway, "10.8.0.1");
  EXPECT_TRUE(Logged("get netmask failed from up srcipt"));
  EXPECT_EQ(AuditEvents().back(), (std::vector<std::string>{"CI06", "OpenVPN Client", "198.51.100.7"}));

  // Absent keys keep their values; a missing device leaves the netmask empty.
  ASSERT_TRUE(
      manager->UpdateStatusEvent(R"({"network":{"gateway":"10.8.0.1","localIp":"10.8.0.6"},"connected":true})"));
  config = manager->Config();
  EXPECT_EQ(config.Nwk.Netmask, "");
  EXPECT_EQ(config.Nwk.RemoteIP, "198.51.100.7");
  EXPECT_EQ(config.Nwk.LocalIP, "10.8.0.6");
  EXPECT_TRUE(Logged("get netmask failed; error: dev is empty"));
  ASSERT_TRUE(manager->UpdateStatusEvent(R"({"network":{"gateway":"10.8.0.1"},"dev":"nosuchdev0","connected":true})"));
  EXPECT_TRUE(Logged("get netmask failed; error: route ip+net: no such network interface"));

  // Down: all four texts empty.
  ASSERT_TRUE(manager->UpdateStatusEvent(
      R"({"network":{"netmask":"","gateway":"","remoteIp":"","localIp":""},"connected":false})"));
  config = manager->Config();
  EXPECT_FALSE(config.Connected);
  EXPECT_EQ(config.Status, "disconnected");
  EXPECT_EQ(config.Nwk, OvpnNetwork{});
  EXPECT_EQ(AuditEvents().back(), (std::vector<std::string>{"CI07", "OpenVPN Client", ""}));
}

TEST_F(StatusTest, NetmasksAreWrittenLikeAddresses) {
  const OvpnStatus status("t", places_);
  EXPECT_EQ(*status.getDevNetmask("lo"), "255.0.0.0");
  EXPECT_EQ(status.getDevNetmask("").error().message(), "dev is empty");
  EXPECT_EQ(status.getDevNetmask("nosuchdev0").error().message(), "route ip+net: no such network interface");
}

TEST_F(StatusTest, FirewallAndDeviceDatabaseRequests) {
  auto facade = OpenVPN::New(Base(), places_, logger_);
  ASSERT_TRUE(facade);
  EXPECT_EQ(facade->Enable().error().message(), "invalid profile");
  WriteProfile("user.ovpn", "client\ndev tun\n");
  const std::string profile = Profiles() + "/user.ovpn";
  auto& app = platform_->app();

  ASSERT_TRUE(facade->updateVPNIfaceToRoute(profile, true));
  auto posts = app.routes().requests("POST", "/api/v1/device/firewall/user/snat/interfaces");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"name":"openvpnClient","wanifaces":["tun0"]})");
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer api-token");
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  EXPECT_EQ(platform_->vpn().snat_interfaces().at("openvpnClient"), R"(["tun0"])");

  ASSERT_TRUE(facade->updateVPNIfaceToRoute(profile, false));
  auto deletes = app.routes().requests("DELETE", "/api/v1/device/firewall/user/snat/interfaces/openvpnClient");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].body, "");
  EXPECT_TRUE(platform_->vpn().snat_interfaces().empty());

  // The platform hears of the device that openvpn opens (the last dev line outside blocks), never of
  // another line's, and never of a name that is no device's.
  const std::string issue = Profiles() + "/issue.ovpn";
  for (const auto& [text, device] :
       {std::pair{"dev eth0\ndev tun\n", "tun0"}, std::pair{"dev tun\n<ca>\ndev ../../x;id\n</ca>\n", "tun0"}}) {
    WriteProfile("issue.ovpn", text);
    ASSERT_TRUE(facade->updateVPNIfaceToRoute(issue, true)) << text;
    EXPECT_EQ(app.routes().requests("POST", "/api/v1/device/firewall/user/snat/interfaces").back().body,
              std::string(R"({"name":"openvpnClient","wanifaces":[")") + device + R"("]})");
  }
  const std::size_t told = app.routes().requests("POST", "/api/v1/device/firewall/user/snat/interfaces").size();
  WriteProfile("issue.ovpn", "dev tun\ndev ../../x;id\n");
  EXPECT_EQ(facade->updateVPNIfaceToRoute(issue, true)
                .error()
                .message()
                .rfind(R"(profile directive "dev" is not allowed with "../../x;id" (line 2))", 0),
            0u);
  EXPECT_EQ(app.routes().requests("POST", "/api/v1/device/firewall/user/snat/interfaces").size(), told);

  // A 201 is logged but is no error; a status outside 2xx is.
  app.script("POST", "/api/v1/device/firewall/user/snat/interfaces", testing::fakeplatform::Answer::Json(201, "{}"));
  EXPECT_TRUE(facade->updateVPNIfaceToRoute(profile, true));
  EXPECT_TRUE(Logged("update vpn interface to route failed, code: 201"));
  app.script("POST", "/api/v1/device/firewall/user/snat/interfaces",
             testing::fakeplatform::Answer::Json(500, R"({"message":"no"})"));
  EXPECT_EQ(facade->updateVPNIfaceToRoute(profile, true).error().message(), R"(code:500, msg:{"message":"no"})");
  EXPECT_EQ(facade->updateVPNIfaceToRoute(Profiles() + "/none.ovpn", true).error().message(),
            "open " + Profiles() + "/none.ovpn: no such file or directory");

  // Every save posts the saved text, as a list of one record, with the token only.
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(facade->SaveConfig());
  const std::string printed = ::testing::internal::GetCapturedStdout();
  const std::string saved = ReadText(InBase("configuration.json"));
  EXPECT_EQ(ReadText(InBase("configuration.json.backup")), saved);
  const auto device_db = app.routes().requests("POST", "/api/v1/devicedb");
  ASSERT_EQ(device_db.size(), 1u);
  EXPECT_EQ(device_db[0].body, "[" + saved + "]");
  EXPECT_EQ(device_db[0].header("zk-api-token"), "api-token");
  EXPECT_EQ(device_db[0].header("Authorization"), "");
  EXPECT_EQ(device_db[0].header("Content-Type"), "");
  EXPECT_NE(printed.find("[Update Device DB] [" + saved + "]"), std::string::npos);

  // The device database has no say in whether the save went well.
  app.script("POST", "/api/v1/devicedb", testing::fakeplatform::Answer::Json(500, "{}"));
  EXPECT_TRUE(facade->SaveConfig());
  platform_->stop();
  EXPECT_TRUE(facade->SaveConfig());
}

TEST_F(StatusTest, WithoutAManagerEveryOperationFails) {
  OpenVPN facade(nullptr, InBase("configuration.json"));
  EXPECT_EQ(facade.SaveConfig().error().message(), "OpenVpn instance not found");
  EXPECT_EQ(facade.Enable().error().message(), "OpenVpn instance not found");
  EXPECT_EQ(facade.Disable().error().message(), "OpenVpn instance not found");
  EXPECT_EQ(facade.GetConfig(), OvpnConfig{});
  facade.SetReady(true);
  facade.Close();
  // A manager that cannot be built makes no facade.
  fs::create_directories(root_ / "file");
  std::ofstream(root_ / "file/conf.d") << "not a folder";
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(OpenVPN::New((root_ / "file").string(), places_, logger_));
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("conf.d"), std::string::npos);
}

}  // namespace
}  // namespace voq::pkg::voq::openvpn
