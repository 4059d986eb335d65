#include <gtest/gtest.h>
#include <zip.h>

#include <regex>
#include <set>

#include "internal/orvanta/requests.h"
#include "pkg/ipc/json.h"
#include "pkg/voq/openvpn/files.h"
#include "pkg/voq/openvpn/openvpn.h"
#include "pkg/voq/openvpn/process.h"
#include "pkg/voq/openvpn/test_fixture.h"
#include "testing/fakeopenvpn/management.h"

namespace voq::pkg::voq::openvpn {
namespace {

namespace fs = std::filesystem;
namespace web = internal::web;
using testing::fakeplatform::Answer;
using testing::support::Eventually;

struct CurlReply {
  int status = 0;
  std::string body;
  std::string headers;

  [[nodiscard]] std::string header(const std::string& name) const {
    const std::regex line("(^|\\n)" + name + ": ([^\\r\\n]*)", std::regex::icase);
    std::smatch match;
    return std::regex_search(headers, match, line) ? match[2].str() : std::string();
  }
  [[nodiscard]] nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class HandlersTest : public VpnTest {
 protected:
  void SetUp() override {
    VpnTest::SetUp();
    if (HasFatalFailure()) return;
    programs_->set_wait();
    vpn_ = OpenVPN::New(Base(), places_, logger_);
    ASSERT_TRUE(vpn_);
    auto router = std::make_shared<web::Router>();
    router->set_request_log(false);
    auto group = router->group("/api/v1/openvpn");
    OpenVPN* vpn = vpn_.get();
    group.GET("", [vpn](web::Call& call) { vpn->GetOvpnSetting(call); });
    group.POST("/profile", [vpn](web::Call& call) { vpn->ImportOvpnProfile(call); });
    group.GET("/profile", [vpn](web::Call& call) { vpn->ExportOvpnProfile(call); });
    group.DELETE("/profile", [vpn](web::Call& call) { vpn->DelOvpnProfile(call); });
    group.PUT("/status", [vpn](web::Call& call) { vpn->UpdateOvpnStatus(call); });
    group.GET("/log", [vpn](web::Call& call) { vpn->ExportOvpnLog(call); });
    group.GET("/voq", [vpn](web::Call& call) { vpn->GetVoqOvpn(call); });
    group.PATCH("/voq", [vpn](web::Call& call) { vpn->PatchVoqOvpn(call); });
    group.PATCH("/setting", [vpn](web::Call& call) { vpn->PatchOvpnSetting(call); });
    group.POST("/voq-profile", [vpn](web::Call& call) { vpn->UploadVOQProfile(call); });
    server_ = std::make_unique<web::Server>(router);
    socket_ = (root_ / "agent.sock").string();
    ASSERT_TRUE(server_->listen_unix(socket_, 0600));
    server_->start();
    platform_->vpn().set_agent_socket(socket_);
  }

  void TearDown() override {
    if (server_) {
      (void)server_->shutdown(
          internal::task::Context::WithTimeout(internal::task::Context::Background(), std::chrono::seconds(5)));
    }
    server_.reset();
    vpn_.reset();
    VpnTest::TearDown();
  }

  // curl on the agent's socket; `args` go before the URL.
  CurlReply Curl(const std::string& method, const std::string& path, std::vector<std::string> args = {}) {
    const std::string body_file = (root_ / "curl.body").string();
    const std::string header_file = (root_ / "curl.headers").string();
    std::vector<std::string> all = {"-sS", "--unix-socket", socket_, "-X",          method, "-o", body_file,
                                    "-D",  header_file,     "-w",    "%{http_code}"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("http://unix/api/v1/openvpn" + path);
    const ProcessExit exit = RunProcess({.program = "curl", .args = all, .output = Output::Combined});
    CurlReply reply;
    reply.status = std::atoi(exit.output.c_str());
    reply.body = ReadText(body_file);
    reply.headers = ReadText(header_file);
    fs::remove(body_file);
    return reply;
  }

  CurlReply Upload(const std::string& file_name, const std::string& content, const std::string& field = "filename") {
    const std::string local = (root_ / "upload.tmp").string();
    std::ofstream(local, std::ios::trunc) << content;
    return Curl("POST", "/profile", {"-F", field + "=@" + local + ";filename=" + file_name});
  }

  static std::string Message(const CurlReply& reply) {
    const auto json = reply.json();
    return json.is_object() && json.contains("message") ? json["message"].get<std::string>() : "<" + reply.body + ">";
  }

  std::unique_ptr<OpenVPN> vpn_;
  std::unique_ptr<web::Server> server_;
  std::string socket_;
};

TEST_F(HandlersTest, TheEventStreamCountsItsPasses) {
  const ProcessExit exit = RunProcess(
      {.program = "curl",
       .args = {"-sS", "-N", "-i", "--max-time", "1", "--unix-socket", socket_, "http://unix/api/v1/openvpn?event"},
       .output = Output::StandardOnly});
  const std::string& stream = exit.output;
  EXPECT_NE(stream.find("Content-Type: text/event-stream"), std::string::npos) << stream;
  EXPECT_NE(stream.find("Cache-Control: no-cache"), std::string::npos);
  EXPECT_NE(stream.find("X-Accel-Buffering: no"), std::string::npos);
  const std::string record = EncodeConfig(vpn_->manager()->Config(), false);
  std::size_t at = 0;
  for (int id = 1; id <= 3; ++id) {
    const std::string event = "id:" + std::to_string(id) + "\nevent:data\ndata:" + record + "\n\n";
    const std::size_t found = stream.find(event, at);
    ASSERT_NE(found, std::string::npos) << id << "\n" << stream;
    at = found + event.size();
  }
  // The client is gone: the handler ends.
  EXPECT_TRUE(Eventually([&] { return Logged("runtime streaming handler exit"); }));

  const CurlReply plain = Curl("GET", "");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "{\"data\":" + record + "}");
}

TEST_F(HandlersTest, EndStreamsEndsTheOpenEventStreamsAndLaterOnes) {
  const std::string stream = (root_ / "stream.out").string();
  auto curl = ChildProcess::Start(
      {.program = "curl",
       .args = {"-sS", "-N", "-o", stream, "--unix-socket", socket_, "http://unix/api/v1/openvpn?event"},
       .output = Output::Combined});
  ASSERT_TRUE(curl) << curl.error().message();
  ASSERT_TRUE(Eventually([&] { return ReadText(stream).find("id:1\n") != std::string::npos; }));
  vpn_->EndStreams(nullptr);
  EXPECT_TRUE(Logged("runtime streaming handler exit")) << "the stream has left its handler when EndStreams returns";
  const ProcessExit ended = (*curl)->Wait();
  EXPECT_FALSE(ended.error) << "the server ended the stream whole: " << ended.output;
  EXPECT_TRUE(ReadText(stream).ends_with(R"({"message":"streaming exit"})")) << ReadText(stream);

  const CurlReply later = Curl("GET", "?event");
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(later.body, R"({"message":"streaming exit"})");
}

TEST_F(HandlersTest, ProfileUploadDownloadAndDelete) {
  EXPECT_EQ(Message(Upload("user.ovpn", "dev tun\nremote 192.0.2.1\n")), "please disable service before upload");
  EXPECT_EQ(Message(Curl("GET", "/profile")), "please disable service before download");
  EXPECT_EQ(Message(Curl("DELETE", "/profile")), "please disable service before delete");
  vpn_->SetReady(true);

  struct Refusal {
    std::string file_name, field, message;
  };
  for (const Refusal& refusal :
       {Refusal{"voq.ovpn", "filename", "invalid input"}, Refusal{"user.conf", "filename", "invalid input"},
        Refusal{"a b.ovpn", "filename", "invalid input"}, Refusal{"user.ovpn", "file", "invalid input"},
        Refusal{"sample.ovpn", "filename", "cannot overwrite sample.ovpn"}}) {
    const CurlReply reply = Upload(refusal.file_name, "dev tun\nremote 192.0.2.1\n", refusal.field);
    EXPECT_EQ(reply.status, 400) << refusal.file_name;
    EXPECT_EQ(Message(reply), refusal.message) << refusal.file_name;
  }
  EXPECT_EQ(ReadText(Profiles() + "/sample.ovpn"), SampleProfile());

  CurlReply reply = Upload("user.ovpn", "client\ndev tun\nremote 192.0.2.1\n");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(Message(reply), "Upload config successfully");
  EXPECT_EQ(vpn_->manager()->GetProfile(), "user.ovpn");
  EXPECT_EQ(Mode(Profiles() + "/user.ovpn"), 0600u);
  EXPECT_EQ(platform_->vpn().snat_interfaces().at("openvpnClient"), R"(["tun0"])");
  EXPECT_NE(ReadText(InBase("configuration.json")).find("\"profile\": \"user.ovpn\""), std::string::npos);

  // A failed firewall registration leaves no file behind, and an older profile of the same name as
  // it was; the choice stays.
  const auto profiles = [this] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(Profiles())) names.insert(entry.path().filename().string());
    return names;
  };
  const std::set<std::string> before = {"sample.ovpn", "user.ovpn"};
  const std::string firewall = "/api/v1/device/firewall/user/snat/interfaces";
  platform_->app().script("POST", firewall, Answer::Json(500, "{}"));
  for (const char* name : {"other.ovpn", "user.ovpn"}) {
    reply = Upload(name, "dev tap\nremote 192.0.2.1\n");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(Message(reply), "code:500, msg:{}");
    EXPECT_EQ(profiles(), before);
  }
  EXPECT_EQ(ReadText(Profiles() + "/user.ovpn"), "client\ndev tun\nremote 192.0.2.1\n");
  EXPECT_EQ(vpn_->manager()->GetProfile(), "user.ovpn");

  // A profile that would have openvpn read a file of the device and send it on is refused by name
  // before anything else happens.
  const auto firewall_calls = platform_->app().routes().requests("POST", firewall).size();
  reply = Upload("remote.ovpn",
                 "client\n<connection>\nremote 192.0.2.1\nsocks-proxy 192.0.2.9 1080 /etc/shadow\n</connection>\n");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(Message(reply),
            R"(profile directive "socks-proxy" names a file (line 4, inside <connection>): a profile may not name )"
            "a file of the device");
  EXPECT_EQ(profiles(), before);
  EXPECT_EQ(platform_->app().routes().requests("POST", firewall).size(), firewall_calls);

  reply = Curl("GET", "/profile");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "client\ndev tun\nremote 192.0.2.1\n");
  EXPECT_EQ(reply.header("Content-Disposition"), "attachment; filename=user.ovpn");
  EXPECT_EQ(reply.header("Content-Type"), "multipart/form-data");
  reply = Curl("GET", "/profile?name=sample");
  EXPECT_EQ(reply.body, SampleProfile());
  EXPECT_TRUE(std::regex_match(reply.header("Content-Disposition"),
                               std::regex(R"(attachment; filename=sample-\d{4}-\d\d-\d\d-\d\d-\d\d\.ovpn)")))
      << reply.header("Content-Disposition");

  // Delete: refused while switched on, then the file and both names go.
  ASSERT_TRUE(vpn_->Enable());
  EXPECT_EQ(Message(Curl("DELETE", "/profile")), "please disable service before delete");
  ASSERT_TRUE(vpn_->Disable());
  reply = Curl("DELETE", "/profile");
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(Message(reply), "Delete config successfully");
  EXPECT_FALSE(fs::exists(Profiles() + "/user.ovpn"));
  EXPECT_EQ(vpn_->manager()->GetProfile(), "");
  EXPECT_EQ(vpn_->manager()->UserProfile(), "");
  EXPECT_EQ(
      platform_->app().routes().requests("DELETE", "/api/v1/device/firewall/user/snat/interfaces/openvpnClient").size(),
      1u);
  reply = Curl("DELETE", "/profile");
  EXPECT_EQ(Message(reply), "target profile is not found");
  reply = Curl("GET", "/profile");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(Message(reply), "ovpn file not found");
  EXPECT_EQ(reply.header("Content-Disposition"), "");
}

// The firewall is told the profile's device only when openvpn can open it as a tunnel. From
// openvpn(8): dev is tunX or tapX (X omitted for a dynamic device), null, or an arbitrary name, which
// Linux makes as a new device; dev-type, tun or tap, gives the type when the name does not begin
// with tun or tap. A device that already exists (the uplink, loopback) is no tunnel of openvpn's.
TEST_F(HandlersTest, OnlyATunnelThatOpenvpnCanOpenIsToldToTheFirewall) {
  vpn_->SetReady(true);
  const std::string firewall = "/api/v1/device/firewall/user/snat/interfaces";
  const std::string existing = "lo";  // a device every network namespace has
  const struct {
    std::string lines;
    std::string told;     // what the firewall is told; empty: refused
    std::string refusal;  // the start of the refusal
  } cases[] = {
      {"dev tun\n", "tun0", ""},
      {"dev tap\n", "tap0", ""},
      {"dev tun2\n", "tun2", ""},
      {"dev tap4\n", "tap4", ""},
      {"dev tun-home\n", "tun-home", ""},
      {"dev ovpn\ndev-type tun\n", "ovpn", ""},
      {"dev-type tap\ndev office\n", "office", ""},
      {"dev ovpn\n", "", R"(profile dev "ovpn" needs "dev-type tun" or "dev-type tap")"},
      {"dev null\n", "", R"(profile dev "null" opens no tunnel)"},
      {"dev tun\ndev-type null\n", "", R"(profile dev-type "null" opens no tunnel: openvpn takes tun or tap)"},
      {"dev " + existing + "\ndev-type tun\n", "",
       R"(profile dev "lo" is an existing network device, not a tunnel that openvpn can open)"},
      {"dev tun\nsetenv opt dev " + existing + "\nsetenv opt dev-type tap\n", "",
       R"(profile dev "lo" is an existing network device)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    const std::size_t told = platform_->app().routes().requests("POST", firewall).size();
    const CurlReply reply = Upload("device.ovpn", "client\nremote 192.0.2.1 1194\n" + c.lines);
    if (c.told.empty()) {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(Message(reply).rfind(c.refusal, 0), 0u) << Message(reply);
      EXPECT_EQ(platform_->app().routes().requests("POST", firewall).size(), told);
      EXPECT_FALSE(fs::exists(Profiles() + "/device.ovpn"));
      continue;
    }
    EXPECT_EQ(reply.status, 200) << Message(reply);
    EXPECT_EQ(platform_->vpn().snat_interfaces().at("openvpnClient"), "[\"" + c.told + "\"]");
    ASSERT_TRUE(vpn_->manager()->DelClientConfig("device.ovpn"));
  }
}

TEST_F(HandlersTest, StatusReportsArriveThroughThePlatformAndAreSaved) {
  const CurlReply missing = Curl("PUT", "/status", {"-d", R"({"network":{}})"});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, R"({"message":"request body missing property `connected`"})");

  // As the hook scripts' `report` does it: through the platform's application API.
  const auto reply = internal::orvanta::HTTPRequest(
      nullptr, "PUT", "/openvpn/status",
      R"({"network":{"netmask":"255.255.255.0","gateway":"10.8.0.1"},"dev":"tun0","connected":true})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_FALSE(reply.error);
  EXPECT_EQ(vpn_->manager()->Config().Status, "connected");
  ASSERT_TRUE(Eventually([&] { return !platform_->vpn().device_db_posts().empty(); }));
  const std::string posted = platform_->vpn().device_db_posts().back();
  EXPECT_NE(posted.find("\"connected\": true"), std::string::npos) << posted;
  EXPECT_NE(posted.find("\"netmask\": \"255.255.255.0\""), std::string::npos) << posted;
  EXPECT_EQ(posted, "[" + ReadText(InBase("configuration.json")) + "]");
}

// The entries of a zip archive held in memory, by name, checked and read through libzip.
std::map<std::string, std::string> Unzip(const std::string& archive) {
  std::map<std::string, std::string> entries;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  EXPECT_NE(source, nullptr);
  zip_t* zip = zip_open_from_source(source, ZIP_CHECKCONS | ZIP_RDONLY, &error);
  EXPECT_NE(zip, nullptr) << zip_error_strerror(&error);
  if (zip == nullptr) {
    zip_source_free(source);
    return entries;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t stat;
    EXPECT_EQ(zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &stat), 0);
    zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
    std::string content(static_cast<std::size_t>(stat.size), '\0');
    // libzip checks the checksum when the entry has been read to its end.
    EXPECT_EQ(zip_fread(file, content.data(), content.size()), static_cast<zip_int64_t>(content.size()));
    char more = 0;
    EXPECT_EQ(zip_fread(file, &more, 1), 0) << zip_strerror(zip);
    zip_fclose(file);
    entries[stat.name] = content;
  }
  zip_close(zip);
  return entries;
}

TEST_F(HandlersTest, TheLogDownloadIsAZipOfTheLogFolder) {
  EXPECT_EQ(Message(Curl("GET", "/log")), "invalid operation");
  WriteProfile("user.ovpn");
  vpn_->manager()->SetProfile("user.ovpn");

  std::string big;
  for (int i = 0; big.size() < 200000; ++i) big += "line " + std::to_string(i * 7919 % 1000) + "\n";
  // The log is root's alone; the daemon (root) still hands it out.
  EXPECT_EQ(Mode(places_.log_file), 0600u);
  std::ofstream(places_.log_file, std::ios::trunc) << big;
  std::ofstream(places_.log_folder + "/openvpn.log.1") << "older\n";
  fs::create_directories(places_.log_folder + "/sub");
  std::ofstream(places_.log_folder + "/sub/nested.log") << "nested\n";
  fs::create_symlink(InBase("configuration.json.factory"), places_.log_folder + "/link.log");

  const CurlReply reply = Curl("GET", "/log");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/zip");
  std::smatch name;
  const std::string disposition = reply.header("Content-Disposition");
  ASSERT_TRUE(std::regex_match(disposition, name,
                               std::regex(R"(attachment; filename=(OpenVPN-Log-\d{4}-\d\d-\d\dT\d{6})\.zip)")))
      << disposition;
  const auto entries = Unzip(reply.body);
  const std::string folder = name[1].str();
  EXPECT_EQ(entries, (std::map<std::string, std::string>{{folder + "/openvpn.log", big},
                                                         {folder + "/openvpn.log.1", "older\n"},
                                                         {folder + "/nested.log", "nested\n"}}));
}

TEST_F(HandlersTest, AnEmptyLogFolderGivesAnEmptyArchive) {
  const auto pack = [&] {
    std::string archive;
    (void)vpn_->manager()->PackLogFile(
        nullptr,
        [&](std::string_view data) {
          archive.append(data);
          return true;
        },
        "logs");
    return archive;
  };
  fs::remove(places_.log_file);
  std::string archive = pack();
  EXPECT_TRUE(Unzip(archive).empty());
  EXPECT_EQ(archive.size(), 22u);  // the end record alone
  // A folder that cannot be walked is logged; the archive is still whole.
  fs::remove_all(places_.log_folder);
  archive = pack();
  EXPECT_TRUE(Unzip(archive).empty());
  EXPECT_TRUE(Logged("pack openvpn log failed: lstat " + places_.log_folder));

  // A folder that another user may change hands out nothing of what it holds.
  if (::geteuid() == 0) {
    fs::create_directories(places_.log_folder);
    std::ofstream(places_.log_folder + "/openvpn.log") << "theirs\n";
    ASSERT_EQ(::chown(places_.log_folder.c_str(), 65534, 0), 0);
    archive = pack();
    EXPECT_TRUE(Unzip(archive).empty());
    EXPECT_TRUE(Logged("pack openvpn log failed: " + places_.log_folder +
                       " is open to writers other than root: it belongs to uid 65534"));
  }
}

TEST_F(HandlersTest, TheServiceProfileRoutes) {
  auto management = testing::fakeopenvpn::FakeManagement::Start(places_.management_socket);
  ASSERT_TRUE(management);
  CurlReply reply = Curl("GET", "/voq");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, EncodeConfig(vpn_->manager()->Config(), false));

  const std::string body =
      R"({"profile":")" + ipc::Base64Encode("client\ndev tun\nremote 192.0.2.1\n") + R"(","enable":true})";
  vpn_->SetReady(true);
  reply = Curl("PATCH", "/voq", {"-d", body});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(Message(reply), "invalid input");
  EXPECT_FALSE(fs::exists(Profiles() + "/voq.ovpn"));

  vpn_->SetReady(false);
  // A setting of another type changes nothing: "yes" once read as off, a number as a profile's text.
  const std::string yes =
      R"({"profile":")" + ipc::Base64Encode("client\ndev tun\nremote 192.0.2.1\n") + R"(","enable":"yes"})";
  for (const auto& [wrong, message] : std::vector<std::pair<std::string, std::string>>{
           {yes, R"(invalid enable: need a boolean, got "yes")"},
           {R"({"enable":null})", "invalid enable: need a boolean, got null"},
           {R"({"profile":12,"enable":true})", "invalid profile: need a string, got 12"},
           // A body that is no object carries no setting, and is refused rather than answered 200.
           {"[]", "invalid input: the body is no JSON object"},
           {R"([{"enable":true}])", "invalid input: the body is no JSON object"},
           {"null", "invalid input: the body is no JSON object"}}) {
    reply = Curl("PATCH", "/voq", {"-d", wrong});
    EXPECT_EQ(reply.status, 400) << wrong;
    EXPECT_EQ(Message(reply), message);
  }
  EXPECT_FALSE(fs::exists(Profiles() + "/voq.ovpn"));
  EXPECT_TRUE(programs_->calls().empty());

  // The cloud's profile is checked as an upload is.
  const std::string hook =
      R"({"profile":")" + ipc::Base64Encode("client\nmemstats /etc/passwd\n") + R"(","enable":true})";
  reply = Curl("PATCH", "/voq", {"-d", hook});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(Message(reply),
            R"(profile directive "memstats" is not allowed (line 2): a profile may hold only what a client's )"
            "tunnel needs");
  EXPECT_FALSE(fs::exists(Profiles() + "/voq.ovpn"));
  EXPECT_TRUE(programs_->calls().empty());

  reply = Curl("PATCH", "/voq", {"-d", body});
  EXPECT_EQ(reply.status, 200) << reply.body;
  const auto record = reply.json()["data"];
  EXPECT_EQ(record["profile"], "voq.ovpn");
  EXPECT_EQ(record["enable"], true);
  EXPECT_EQ(record["status"], "connected");
  EXPECT_EQ(record["network"]["localIp"], "10.8.0.6");
  EXPECT_NE(ReadText(InBase("configuration.json")).find("\"profile\": \"voq.ovpn\""), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return programs_->calls().size() == 1; }));

  reply = Curl("PATCH", "/voq", {"-d", R"({"enable":false})"});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json()["data"]["profile"], "");
  EXPECT_EQ(reply.json()["data"]["status"], "disconnected");

  // While enabled with openvpn's socket gone, a read fails with the poll's error.
  ASSERT_TRUE(vpn_->manager()->UpdateVoqSetting(R"({"enable":true})"));
  (*management)->set_mode(testing::fakeopenvpn::FakeManagement::Mode::Refuse);
  reply = Curl("GET", "/voq");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(Message(reply), "dial unix " + places_.management_socket + ": connect: connection refused");
}

TEST_F(HandlersTest, TheUnboundHandlers) {
  CurlReply reply = Curl("POST", "/voq-profile", {"-d", ipc::Base64Encode("dev tun\nremote 192.0.2.1\n")});
  EXPECT_EQ(Message(reply), "filename is required");
  reply = Curl("POST", "/voq-profile",
               {"-H", "filename: a b.ovpn", "-d", ipc::Base64Encode("dev tun\nremote 192.0.2.1\n")});
  EXPECT_EQ(Message(reply), "filename is required");
  reply = Curl("POST", "/voq-profile",
               {"-H", "filename: dir/up.ovpn", "-d", ipc::Base64Encode("dev tun\nremote 192.0.2.1\n")});
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(Message(reply), "Upload config successfully");
  EXPECT_EQ(ReadText(Profiles() + "/up.ovpn"), "dev tun\nremote 192.0.2.1\n");
  reply =
      Curl("POST", "/voq-profile", {"-H", "filename: up.ovpn", "-d", ipc::Base64Encode("dev tap\nremote 192.0.2.1\n")});
  EXPECT_EQ(Message(reply), "cannot overwrite existed *.ovpn");
  reply = Curl("POST", "/voq-profile?override=true",
               {"-H", "filename: up.ovpn", "-d", ipc::Base64Encode("dev tap\nremote 192.0.2.1\n")});
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(ReadText(Profiles() + "/up.ovpn"), "dev tap\nremote 192.0.2.1\n");

  reply = Curl("PATCH", "/setting", {"-d", R"({"profile":"none.ovpn"})"});
  EXPECT_EQ(Message(reply), "target profile is not found");
  reply = Curl("PATCH", "/setting", {"-d", R"({"profile":"up.ovpn","enable":"on"})"});
  EXPECT_EQ(Message(reply), R"(invalid enable: need a boolean, got "on")");
  reply = Curl("PATCH", "/setting", {"-d", R"({"profile":"up.ovpn"})"});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json()["profile"], "up.ovpn");
  EXPECT_NE(ReadText(InBase("configuration.json")).find("\"profile\": \"up.ovpn\""), std::string::npos);
}

}  // namespace
}  // namespace voq::pkg::voq::openvpn
