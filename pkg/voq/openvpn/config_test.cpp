#include "pkg/voq/openvpn/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace voq::pkg::voq::openvpn {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return in ? text.str() : "<missing>";
}

TEST(IsJSONTest, AcceptsObjectsArraysOfObjectsAndNull) {
  struct Case {
    const char* text;
    const char* error;  // empty: valid
  };
  const Case cases[] = {
      {"{}", ""},
      {R"({"enable": true})", ""},
      {"null", ""},
      {"[]", ""},
      {"[{}]", ""},
      {R"([{"a":1}, {}, null])", ""},
      {"5", "json: cannot unmarshal number into Go value of type map[string]interface {}"},
      {R"("text")", "json: cannot unmarshal string into Go value of type map[string]interface {}"},
      {"true", "json: cannot unmarshal bool into Go value of type map[string]interface {}"},
      {"[{}, 1]", "json: cannot unmarshal number into Go value of type map[string]interface {}"},
      {"[[]]", "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    const auto result = isJSON(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(result) << c.text << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result) << c.text;
      EXPECT_EQ(result.error().message(), c.error) << c.text;
    }
  }
  EXPECT_FALSE(isJSON("{\"a\":"));
}

TEST(ConfigTest, EncodesInFieldOrderWithTabsAndNoFinalLineFeed) {
  OvpnConfig config;
  config.Version = "2.6.14";
  config.Enable = true;
  config.Status = "connected";
  config.Profile = "a<b>.ovpn";
  config.Nwk.LocalIP = "10.8.0.6";
  EXPECT_EQ(EncodeConfig(config, true),
            "{\n"
            "\t\"type\": \"openvpn\",\n"
            "\t\"version\": \"2.6.14\",\n"
            "\t\"enable\": true,\n"
            "\t\"connected\": false,\n"
            "\t\"status\": \"connected\",\n"
            "\t\"ready\": false,\n"
            "\t\"profile\": \"a\\u003cb\\u003e.ovpn\",\n"
            "\t\"network\": {\n"
            "\t\t\"remoteIp\": \"\",\n"
            "\t\t\"localIp\": \"10.8.0.6\",\n"
            "\t\t\"netmask\": \"\",\n"
            "\t\t\"gateway\": \"\"\n"
            "\t}\n"
            "}");
  EXPECT_EQ(EncodeConfig(OvpnConfig{}, false),
            R"({"type":"openvpn","version":"","enable":false,"connected":false,"status":"","ready":false,)"
            R"("profile":"","network":{"remoteIp":"","localIp":"","netmask":"","gateway":""}})");
}

TEST(ConfigTest, DecodesLikeGoAndLeavesTheRecordAloneOnErrors) {
  OvpnConfig config;
  ASSERT_TRUE(
      DecodeConfig(R"({"ENABLE": true, "profile": "a.ovpn", "Profile": "b.ovpn", "network": {"LocalIp": "10.8.0.6"},
                               "unknown": [1], "status": null})",
                   config));
  EXPECT_TRUE(config.Enable);
  EXPECT_EQ(config.Profile, "a.ovpn");  // an exact key wins over a folded one
  EXPECT_EQ(config.Nwk.LocalIP, "10.8.0.6");
  EXPECT_EQ(config.Type, "openvpn");
  const OvpnConfig before = config;
  ASSERT_TRUE(DecodeConfig("null", config));
  EXPECT_EQ(config, before);

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"[{}]", "json: cannot unmarshal array into Go value of type openvpn.OvpnConfig"},
      {R"({"profile": "x.ovpn", "enable": "yes"})",
       "json: cannot unmarshal string into Go struct field OvpnConfig.enable of type bool"},
      {R"({"network": {"netmask": 24}})",
       "json: cannot unmarshal number into Go struct field OvpnConfig.network.netmask of type string"},
      {R"({"network": []})",
       "json: cannot unmarshal array into Go struct field OvpnConfig.network of type openvpn.OvpnNetwork"},
  };
  for (const Case& c : cases) {
    const auto result = DecodeConfig(c.text, config);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(config, before) << c.text;
  }
}

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ovpn-conf-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    path_ = (folder_ / "configuration.json").string();
  }
  void TearDown() override { fs::remove_all(folder_); }
  void Put(const std::string& suffix, const char* text) const {
    if (text != nullptr) std::ofstream(path_ + suffix) << text;
  }

  fs::path folder_;
  std::string path_;
};

TEST_F(SettingsFileTest, RestoresFromBackupThenFactoryThenDefaults) {
  OvpnConfig defaults;
  const std::string default_text = EncodeConfig(defaults, true);
  struct Case {
    const char *main, *backup, *factory;
    std::string text, source;
  };
  const Case cases[] = {
      {R"({"enable":true})", R"({"b":1})", nullptr, R"({"enable":true})", "main config"},
      {"null", nullptr, nullptr, "null", "main config"},
      {"[{}]", nullptr, nullptr, "[{}]", "main config"},
      {nullptr, R"({"b":1})", R"({"f":1})", R"({"b":1})", "backup config"},
      {"5", "{broken", R"({"f":1})", R"({"f":1})", "factory config"},
      {nullptr, "[1]", "\"x\"", default_text, ""},
  };
  for (const Case& c : cases) {
    for (const char* suffix : {"", ".backup", ".factory"}) fs::remove(path_ + suffix);
    Put("", c.main);
    Put(".backup", c.backup);
    Put(".factory", c.factory);
    ::testing::internal::CaptureStdout();
    const auto [text, source] = LoadPkgConfig("openvpn", path_, defaults);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(text, c.text) << c.source;
    EXPECT_EQ(source, c.source);
    // A restored text is copied back over the main file.
    EXPECT_EQ(Read(path_), c.text) << c.source;
    if (c.source.empty()) {
      EXPECT_EQ(Read(path_ + ".factory"), default_text);
    }
    if (c.source != "main config") {
      EXPECT_NE(printed.find("[openvpn] "), std::string::npos) << printed;
      EXPECT_NE(printed.find("main config load error: "), std::string::npos) << printed;
    }
  }
}

TEST_F(SettingsFileTest, LoadMessagesNameBothErrors) {
  std::ofstream(path_) << "5";
  ::testing::internal::CaptureStdout();
  (void)LoadPkgConfig("openvpn", path_, OvpnConfig{});
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("main config load error: <nil>,json: cannot unmarshal number into Go value of type "
                         "map[string]interface {}, try load backup"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("backup config load error: open " + path_ +
                         ".backup: no such file or directory,<nil>, try load factory"),
            std::string::npos)
      << printed;
  EXPECT_EQ(printed.rfind("[openvpn] ", 0), 0u) << printed;
}

TEST_F(SettingsFileTest, SaveRefreshesTheBackupAndAFailedSaveKeepsIt) {
  ASSERT_TRUE(SavePkgConfig("openvpn", path_, "{\"a\":1}"));
  EXPECT_EQ(Read(path_), "{\"a\":1}");
  EXPECT_EQ(Read(path_ + ".backup"), "{\"a\":1}");
  EXPECT_EQ(static_cast<unsigned>(fs::status(path_).permissions()), 0644u);
  ASSERT_TRUE(SavePkgConfig("openvpn", path_, "{\"a\":2}"));
  EXPECT_EQ(Read(path_ + ".backup"), "{\"a\":2}");

  // A save that cannot write leaves the backup as it was and says so.
  const std::string blocked = (folder_ / "blocked.json").string();
  std::ofstream(blocked + ".backup") << "{\"good\":true}";
  fs::create_directories(blocked + "/occupied");
  ::testing::internal::CaptureStdout();
  const auto saved = SavePkgConfig("openvpn", blocked, "{\"a\":3}");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message().find(blocked), std::string::npos) << saved.error().message();
  EXPECT_NE(printed.find("update main config failed"), std::string::npos);
  EXPECT_EQ(Read(blocked + ".backup"), "{\"good\":true}");
}

}  // namespace
}  // namespace voq::pkg::voq::openvpn
