// A real openvpn client started by the manager reaches a real openvpn server in a network namespace
// of its own; the up hook's report travels through the platform back to PUT /api/v1/openvpn/status.
// Runs inside scripts/sandbox (see openvpn_e2e_test.sh), on the device's real paths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/util/settings.h"
#include "pkg/voq/openvpn/openvpn.h"
#include "pkg/voq/openvpn/process.h"
#include "testing/fakeplatform/fake_platform.h"
#include "testing/support/support.h"

namespace voq::pkg::voq::openvpn {
namespace {

namespace fs = std::filesystem;
namespace web = internal::web;
using testing::support::Eventually;

constexpr const char* kNamespace = "voq-vpn-server";
constexpr const char* kServerAddress = "192.168.77.1";
constexpr const char* kClientAddress = "192.168.77.2";

std::string Command(const std::vector<std::string>& command) {
  ProcessExit exit = RunProcess({.program = command.front(),
                                 .args = std::vector<std::string>(command.begin() + 1, command.end()),
                                 .output = Output::Combined});
  EXPECT_FALSE(exit.error) << command.front() << " " << command.at(1) << ": " << exit.output;
  return exit.output;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class RealOpenvpnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("VOQ_IN_SANDBOX") == nullptr) GTEST_SKIP() << "runs inside scripts/sandbox only";
    pki_ = "/tmp/vpn-e2e";
    fs::create_directories(pki_);
    MakePki();
    MakeNetwork();
    if (HasFatalFailure()) return;

    fs::create_directories("/run/ovx");
    auto platform = testing::fakeplatform::FakePlatform::Start({});
    ASSERT_TRUE(platform) << platform.error().message();
    platform_ = std::move(*platform);
    platform_->auth().set_token("voqclient", "e2e-token");
    internal::util::SetCloudSettingForTesting(internal::util::DefaultCloudSetting(false, "e2e-token"));

    const auto& setting = internal::util::GetCloudSetting();
    vpn_ = OpenVPN::New(setting.ConfigFolderPath + "/openvpn");
    ASSERT_TRUE(vpn_);
    auto router = std::make_shared<web::Router>();
    auto group = router->group(setting.APIPrefix + "/openvpn");
    OpenVPN* vpn = vpn_.get();
    group.GET("", [vpn](web::Call& call) { vpn->GetOvpnSetting(call); });
    group.POST("/profile", [vpn](web::Call& call) { vpn->ImportOvpnProfile(call); });
    group.PUT("/status", [vpn](web::Call& call) { vpn->UpdateOvpnStatus(call); });
    server_ = std::make_unique<web::Server>(router);
    fs::create_directories(fs::path(setting.UnixSock).parent_path());
    ASSERT_TRUE(server_->listen_unix(setting.UnixSock, 0600));
    server_->start();

    // The server: a tunnel network of its own, reached over the veth pair.
    server_context_ = internal::task::Context::WithCancel(internal::task::Context::Background());
    auto server = ChildProcess::Start({.program = "ip",
                                       .args = {"netns",
                                                "exec",
                                                kNamespace,
                                                "openvpn",
                                                "--dev",
                                                "tun",
                                                "--server",
                                                "10.77.0.0",
                                                "255.255.255.0",
                                                "--topology",
                                                "subnet",
                                                "--push",
                                                "route 10.78.0.0 255.255.0.0",
                                                "--proto",
                                                "udp",
                                                "--local",
                                                kServerAddress,
                                                "--port",
                                                "1194",
                                                "--ca",
                                                pki_ + "/ca.crt",
                                                "--cert",
                                                pki_ + "/server.crt",
                                                "--key",
                                                pki_ + "/server.key",
                                                "--dh",
                                                "none",
                                                "--log",
                                                pki_ + "/server.log",
                                                "--verb",
                                                "3"},
                                       .output = Output::Discard,
                                       .context = server_context_});
    ASSERT_TRUE(server) << server.error().message();
    server_process_ = std::move(*server);
  }

  void TearDown() override {
    if (vpn_) vpn_->Close();
    if (server_)
      (void)server_->shutdown(
          internal::task::Context::WithTimeout(internal::task::Context::Background(), std::chrono::seconds(5)));
    if (server_context_) server_context_->cancel();
    if (server_process_) (void)server_process_->Wait();
    vpn_.reset();
    if (platform_) platform_->stop();
    if (std::getenv("VOQ_IN_SANDBOX") != nullptr) {
      RunProcess({.program = "ip", .args = {"netns", "del", kNamespace}, .output = Output::Discard});
    }
  }

  void MakePki() {
    const std::string dir = pki_;
    const auto key = [&](const std::string& name) {
      Command({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               dir + "/" + name + ".key", "-out", dir + "/" + name + ".csr", "-subj", "/CN=" + name});
      std::ofstream(dir + "/" + name + ".ext") << "keyUsage=critical,digitalSignature,keyAgreement\nextendedKeyUsage="
                                               << (name == "server" ? "serverAuth" : "clientAuth") << "\n";
      Command({"openssl", "x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", dir + "/ca.crt", "-CAkey",
               dir + "/ca.key", "-CAcreateserial", "-days", "2", "-out", dir + "/" + name + ".crt", "-extfile",
               dir + "/" + name + ".ext"});
    };
    Command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", dir + "/ca.key", "-out", dir + "/ca.crt", "-subj", "/CN=voq-test-ca", "-days", "2"});
    key("server");
    key("client");
  }

  void MakeNetwork() {
    RunProcess({.program = "ip", .args = {"netns", "del", kNamespace}, .output = Output::Discard});
    Command({"ip", "netns", "add", kNamespace});
    Command({"ip", "link", "add", "veth-vpn-c", "type", "veth", "peer", "name", "veth-vpn-s"});
    Command({"ip", "link", "set", "veth-vpn-s", "netns", kNamespace});
    Command({"ip", "addr", "add", std::string(kClientAddress) + "/24", "dev", "veth-vpn-c"});
    Command({"ip", "link", "set", "veth-vpn-c", "up"});
    Command({"ip", "netns", "exec", kNamespace, "ip", "link", "set", "lo", "up"});
    Command({"ip", "netns", "exec", kNamespace, "ip", "addr", "add", std::string(kServerAddress) + "/24", "dev",
             "veth-vpn-s"});
    Command({"ip", "netns", "exec", kNamespace, "ip", "link", "set", "veth-vpn-s", "up"});
  }

  std::string ClientProfile() const {
    return "client\ndev tun\nproto udp\nremote " + std::string(kServerAddress) +
           " 1194\nnobind\nremote-cert-tls server\nverb 3\n<ca>\n" + ReadText(pki_ + "/ca.crt") + "</ca>\n<cert>\n" +
           ReadText(pki_ + "/client.crt") + "</cert>\n<key>\n" + ReadText(pki_ + "/client.key") + "</key>\n";
  }

  std::string Curl(const std::vector<std::string>& extra, const std::string& path) {
    std::vector<std::string> args = {"-sS", "--unix-socket", internal::util::GetCloudSetting().UnixSock};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("http://unix/api/v1/openvpn" + path);
    return RunProcess({.program = "curl", .args = args, .output = Output::StandardOnly}).output;
  }

  std::string pki_;
  std::unique_ptr<testing::fakeplatform::FakePlatform> platform_;
  std::unique_ptr<OpenVPN> vpn_;
  std::unique_ptr<web::Server> server_;
  internal::task::ContextPtr server_context_;
  std::unique_ptr<ChildProcess> server_process_;
};

TEST_F(RealOpenvpnTest, TheClientConnectsAndItsUpHookReportsThroughThePlatform) {
  vpn_->SetReady(true);
  std::ofstream(pki_ + "/user.ovpn") << ClientProfile();
  const std::string uploaded = Curl({"-F", "filename=@" + pki_ + "/user.ovpn"}, "/profile");
  ASSERT_NE(uploaded.find("Upload config successfully"), std::string::npos) << uploaded;
  EXPECT_EQ(platform_->vpn().snat_interfaces().at("openvpnClient"), R"(["tun0"])");
  ASSERT_TRUE(vpn_->Enable());

  // The up hook's `voqclientd report -d` reaches the platform, which passes it on to this program.
  const bool reported = Eventually(
      [&] {
        for (const auto& request : platform_->app().routes().requests("PUT", "/api/v1/openvpn/status")) {
          if (request.body.find("\"connected\": true") != std::string::npos) return true;
        }
        return false;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(reported) << "openvpn client log:\n"
                        << ReadText("/var/log/openvpn/openvpn.log") << "\nserver log:\n"
                        << ReadText(pki_ + "/server.log");
  const auto request = platform_->app().routes().requests("PUT", "/api/v1/openvpn/status").back();
  EXPECT_EQ(request.header("Authorization"), "Bearer e2e-token");

  nlohmann::json record;
  const bool connected = Eventually(
      [&] {
        record = nlohmann::json::parse(Curl({}, ""), nullptr, false)["data"];
        return record.is_object() && record["status"] == "connected" && record["network"]["localIp"] != "" &&
               record["network"]["remoteIp"] != "";
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(connected) << record.dump();
  EXPECT_EQ(record["connected"], true);
  EXPECT_EQ(record["network"]["remoteIp"], kServerAddress);
  EXPECT_EQ(record["network"]["localIp"].get<std::string>().rfind("10.77.0.", 0), 0u) << record.dump();
  // From the up hook: the pushed route's mask and gateway.
  EXPECT_EQ(record["network"]["netmask"], "255.255.0.0");
  EXPECT_EQ(record["network"]["gateway"], "10.77.0.1");
  // Switched off and on again: the killed client's management socket does not stand in the way.
  ASSERT_TRUE(vpn_->Disable());
  EXPECT_EQ(nlohmann::json::parse(Curl({}, ""))["data"]["status"], "disconnected");
  ASSERT_TRUE(vpn_->Enable());
  const bool again = Eventually(
      [&] {
        record = nlohmann::json::parse(Curl({}, ""), nullptr, false)["data"];
        return record.is_object() && record["status"] == "connected" && record["network"]["localIp"] != "";
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(again) << record.dump() << "\n" << ReadText("/var/log/openvpn/openvpn.log");
  // The saved record reached the device database.
  EXPECT_TRUE(Eventually([&] {
    for (const auto& post : platform_->vpn().device_db_posts()) {
      if (post.find("\"status\": \"connected\"") != std::string::npos) return true;
    }
    return false;
  }));
}

}  // namespace
}  // namespace voq::pkg::voq::openvpn
