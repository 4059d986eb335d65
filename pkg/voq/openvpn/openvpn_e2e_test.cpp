// A real openvpn client started by the manager reaches a real openvpn server in a network namespace
// of its own; the up hook's report travels through the platform back to PUT /api/v1/openvpn/status.
// What an accepted profile makes openvpn do on the device is looked at from outside: the sockets it
// holds (ss) and the routes it leaves (ip route). Runs inside scripts/sandbox (see
// openvpn_e2e_test.sh), on the device's real paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "internal/util/settings.h"
#include "pkg/voq/openvpn/openvpn.h"
#include "pkg/voq/openvpn/process.h"
#include "testing/fakeopenvpn/fake_openvpn.h"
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
// A host of the device's own network that a profile's routes may name.
constexpr const char* kLanHost = "192.168.77.9";
constexpr const char* kLogFile = "/var/log/openvpn/openvpn.log";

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
    // Each test starts on a device whose VPN was never set up.
    fs::remove_all(setting.ConfigFolderPath + "/openvpn");
    // openvpn's hooks start this tree's agent, built with sanitizers: on a loaded machine its start
    // alone takes seconds, and an up hook still running when the switch-off comes delays the down
    // hook. The switch-off waits for openvpn to end here; what a stop does when openvpn outlasts
    // its grace is the manager's own test.
    Places places;
    places.stop_grace = std::chrono::minutes(2);
    places.keeper_program = testing::fakeopenvpn::KeeperProgram();
    vpn_ = OpenVPN::New(setting.ConfigFolderPath + "/openvpn", places);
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
    Command({"openvpn", "--genkey", "secret", dir + "/static.key"});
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
    // The device's way out, which a profile's "net_gateway" routes name.
    Command({"ip", "route", "add", "default", "via", kServerAddress});
  }

  std::string ClientProfile() const {
    return "client\ndev tun\nproto udp\nremote " + std::string(kServerAddress) +
           " 1194\nnobind\nremote-cert-tls server\nverb 3\n" + Tls();
  }
  std::string Tls() const {
    return "<ca>\n" + ReadText(pki_ + "/ca.crt") + "</ca>\n<cert>\n" + ReadText(pki_ + "/client.crt") +
           "</cert>\n<key>\n" + ReadText(pki_ + "/client.key") + "</key>\n";
  }
  std::string Secret() const { return "<secret>\n" + ReadText(pki_ + "/static.key") + "</secret>\n"; }

  // Uploads a profile under the name; the reply's body.
  std::string Upload(const std::string& name, const std::string& text) {
    std::ofstream(pki_ + "/" + name, std::ios::trunc) << text;
    return Curl({"-F", "filename=@" + pki_ + "/" + name}, "/profile");
  }
  // openvpn's log from the offset on.
  static std::string LogFrom(std::size_t offset) {
    const std::string text = ReadText(kLogFile);
    return offset < text.size() ? text.substr(offset) : std::string();
  }
  // The device's routes, one line each.
  static std::string Routes() { return Command({"ip", "route", "show"}); }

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

struct Socket {
  std::string protocol, state;
  int port = 0;
};

// The internet sockets that openvpn holds on the device (the server's live in another namespace).
std::vector<Socket> OpenvpnSockets() {
  std::vector<Socket> sockets;
  std::istringstream lines(Command({"ss", "-H", "-t", "-u", "-a", "-n", "-p"}));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"openvpn\"") == std::string::npos) continue;
    std::istringstream words(line);
    Socket socket;
    std::string queued, sent, local;
    words >> socket.protocol >> socket.state >> queued >> sent >> local;
    socket.port = std::atoi(local.substr(local.rfind(':') + 1).c_str());
    sockets.push_back(socket);
  }
  return sockets;
}

// From openvpn(8): "tcp-server" waits for an incoming connection, local binds the address it names,
// port sets the local port as well as the remote one, and a peer without a remote, or one that does
// not pull its settings from a server, binds its port (1194 unless port says otherwise) and takes
// packets from anyone. Each profile is uploaded; the refused ones are refused by name, and with each
// accepted one switched on openvpn holds no listening socket and no UDP socket on a fixed port.
TEST_F(RealOpenvpnTest, AnAcceptedProfileOnlyDialsOut) {
  vpn_->SetReady(true);
  const std::string server = kServerAddress;
  const std::string cipher = "cipher AES-256-CBC\n";
  const struct {
    const char* name;
    std::string profile;
    const char* refusal;  // empty: accepted
  } cases[] = {
      {"server-peer.ovpn", "dev tun\nproto tcp-server\nport 4444\nifconfig 10.9.0.1 10.9.0.2\n" + cipher + Secret(),
       R"(profile directive \"proto\" is not allowed with \"tcp-server\" (line 2))"},
      {"listening-client.ovpn", "client\ndev tun\nproto tcp-server\nlocal 0.0.0.0\nport 8443\n" + Tls(),
       R"(profile directive \"proto\" is not allowed with \"tcp-server\" (line 3))"},
      {"bound-client.ovpn", "client\ndev tun\nproto udp\nlocal 0.0.0.0\nport 53\nremote " + server + " 1194\n" + Tls(),
       R"(profile directive \"local\" is not allowed (line 4))"},
      {"waiting-peer.ovpn", "dev tun\nproto udp\nifconfig 10.9.0.1 10.9.0.2\n" + cipher + Secret(),
       "profile has no remote"},
      {"remote-server.ovpn", "client\ndev tun\nremote " + server + " 4446 tcp-server\n" + Tls(),
       R"(profile directive \"remote\" is not allowed with \"tcp-server\" (line 3))"},
      // Accepted: each dials its server from a port of the system's choosing.
      {"client-port.ovpn", "client\ndev tun\nproto udp\nport 53\nremote " + server + " 1194\n" + Tls(), ""},
      {"peer.ovpn", "dev tun\nproto udp\nremote " + server + " 1195\nifconfig 10.9.0.1 10.9.0.2\n" + cipher + Secret(),
       ""},
      {"peer-connections.ovpn",
       "dev tun\nport 5300\n" + cipher + "ifconfig 10.9.0.1 10.9.0.2\n<connection>\nremote " + server +
           " 1195 udp\n</connection>\n" + Secret(),
       ""},
      {"tls-peer.ovpn", "dev tun\ntls-client\nremote " + server + " 1194\nifconfig 10.9.0.1 10.9.0.2\n" + Tls(), ""},
  };
  const std::set<int> named_ports = {53, 1194, 1195, 4444, 4446, 5300, 8443};
  int low = 0, high = 0;
  std::istringstream(ReadText("/proc/sys/net/ipv4/ip_local_port_range")) >> low >> high;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = Upload(c.name, c.profile);
    if (*c.refusal != '\0') {
      EXPECT_NE(reply.find(c.refusal), std::string::npos) << reply;
      continue;
    }
    ASSERT_NE(reply.find("Upload config successfully"), std::string::npos) << reply;
    const std::size_t offset = ReadText(kLogFile).size();
    ASSERT_TRUE(vpn_->Enable());
    // openvpn logs its socket's local side once it has made it.
    ASSERT_TRUE(
        Eventually([&] { return LogFrom(offset).find("link local") != std::string::npos; }, std::chrono::seconds(30)))
        << LogFrom(offset);
    // A socket that is bound to nothing and has sent nothing yet is in no list: there is nothing to
    // see then, which is as it should be.
    for (const Socket& socket : OpenvpnSockets()) {
      EXPECT_NE(socket.state, "LISTEN") << socket.protocol << " " << socket.port;
      EXPECT_FALSE(named_ports.contains(socket.port)) << socket.protocol << " " << socket.port;
      EXPECT_TRUE(socket.port == 0 || (socket.port >= low && socket.port <= high))
          << socket.protocol << " " << socket.port << " is no port of the system's choosing";
    }
    ASSERT_TRUE(vpn_->Disable());
  }

  // The shape of the sample profile, without nobind, still reaches its server.
  ASSERT_NE(Upload("plain.ovpn", "client\ndev tun\nproto udp\nport 1194\nremote " + server + "\n" + Tls())
                .find("Upload config successfully"),
            std::string::npos);
  const std::size_t offset = ReadText(kLogFile).size();
  ASSERT_TRUE(vpn_->Enable());
  EXPECT_TRUE(Eventually([&] { return LogFrom(offset).find("Initialization Sequence Completed") != std::string::npos; },
                         std::chrono::seconds(30)))
      << LogFrom(offset);
  const auto sockets = OpenvpnSockets();
  EXPECT_FALSE(sockets.empty()) << "a client that reached its server has sent from a port";
  for (const Socket& socket : sockets) EXPECT_NE(socket.port, 1194) << socket.protocol;
}

// Switched off, openvpn is asked to end and removes the routes it added, those through the device's
// own network included, and its down hook reports the end.
TEST_F(RealOpenvpnTest, SwitchingOffRemovesTheRoutesTheProfileAdded) {
  vpn_->SetReady(true);
  const std::string lan = kLanHost;
  const std::string profile = ClientProfile() +
                              "route 10.200.0.0 255.255.0.0 net_gateway\nroute 10.201.0.0 "
                              "255.255.0.0 " +
                              lan + "\nroute 0.0.0.0 128.0.0.0 " + lan + "\nroute 128.0.0.0 128.0.0.0 " + lan + "\n";
  ASSERT_NE(Upload("routes.ovpn", profile).find("Upload config successfully"), std::string::npos);
  ASSERT_TRUE(vpn_->Enable());
  const std::vector<std::string> added = {"10.200.0.0/16 via " + std::string(kServerAddress),
                                          "10.201.0.0/16 via " + lan, "0.0.0.0/1 via " + lan, "128.0.0.0/1 via " + lan,
                                          "10.78.0.0/16 via 10.77.0.1"};
  const bool routed = Eventually(
      [&] {
        const std::string routes = Routes();
        return std::all_of(added.begin(), added.end(),
                           [&](const std::string& route) { return routes.find(route) != std::string::npos; });
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(routed) << Routes() << "\n" << ReadText(kLogFile);
  const auto down_reports = [&] {
    std::size_t count = 0;
    for (const auto& request : platform_->app().routes().requests("PUT", "/api/v1/openvpn/status")) {
      if (request.body.find("\"connected\": false") != std::string::npos) ++count;
    }
    return count;
  };
  const std::size_t before = down_reports();

  ASSERT_TRUE(vpn_->Disable());
  const std::string routes = Routes();
  for (const std::string& route : added) EXPECT_EQ(routes.find(route), std::string::npos) << route << "\n" << routes;
  EXPECT_EQ(routes.find("tun0"), std::string::npos) << routes;
  EXPECT_EQ(down_reports(), before + 1) << "the down hook reported the end";
}

}  // namespace
}  // namespace voq::pkg::voq::openvpn
