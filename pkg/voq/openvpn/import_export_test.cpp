/*
 * Checks the profile store against real files in a temporary folder, and the lookup of the network
 * device that a profile names. Uploads are judged by the error text, the stored bytes and the file
 * mode; downloads by the pieces that a collecting writer receives. The device cases write a
 * profile to disk and compare what getVpnIface returns with a table of expected devices or
 * refusals.
 */
#include "pkg/voq/openvpn/import_export.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/ipc/json.h"
#include "pkg/voq/openvpn/status.h"

namespace voq::pkg::voq::openvpn {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh folder and removes it with its content afterwards, so profiles stored by
// one test cannot count as existing in another.
class ProfileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, which is why the pattern is a mutable string.
    std::string pattern = (fs::temp_directory_path() / "ovpn-store-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(folder_); }
  std::string Read(const std::string& name) const {
    std::ifstream in(folder_ / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // The copy works on the stream's buffer directly, so the state of the stream still tells
    // whether the open succeeded: an empty file gives "" and a missing one "<missing>".
    return in ? text.str() : "<missing>";
  }
  unsigned Mode(const std::string& name) const {
    // The permissions include the set-id and sticky bits, so comparing with 0600 also shows that
    // none of those is set.
    return static_cast<unsigned>(fs::status(folder_ / name).permissions());
  }
  // A form with one uploaded file in the field "filename".
  static internal::web::MultipartForm Form(const std::string& file_name, const std::string& content) {
    // The line break before the closing boundary belongs to the boundary and not to the content,
    // so the file part holds exactly the bytes of content.
    const std::string body = "--XX\r\nContent-Disposition: form-data; name=\"filename\"; filename=\"" + file_name +
                             "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--XX--\r\n";
    auto form = internal::web::ReadMultipartForm("multipart/form-data; boundary=XX", body);
    // The ASSERT macros return without a value and cannot be used in a function that returns a
    // form.
    EXPECT_TRUE(form);
    return std::move(*form);
  }

  fs::path folder_;
};

TEST(ProfileNameTest, OneComponentOfPlainCharactersEndingInOvpn) {
  for (const char* name : {"a.ovpn", "client-1_x.v2.ovpn", "sample.ovpn", "voq.ovpn", "A.OVPN.ovpn"}) {
    EXPECT_TRUE(ValidProfileName(name)) << name;
  }
  // Each name breaks a rule: ".ovpn" has nothing before the ending, "a.OVPN" has it in the wrong
  // case, and "a/b.ovpn" ends well but holds a slash, which is why callers cut the folder part off
  // first.
  for (const char* name : {"", ".ovpn", "a.OVPN", "a.ovpn.txt", "a b.ovpn", "--config.ovpn;", "a/b.ovpn", "..",
                           "a\n.ovpn", "a$(x).ovpn"}) {
    EXPECT_FALSE(ValidProfileName(name)) << name;
  }
  EXPECT_EQ(ProfileBaseName("../../etc/x.ovpn"), "x.ovpn");
  EXPECT_EQ(ProfileBaseName("dir/"), "dir");
  EXPECT_EQ(ProfileBaseName("plain.ovpn"), "plain.ovpn");
}

TEST_F(ProfileStoreTest, Base64UploadRefusesTheSampleAndExistingProfiles) {
  ImportExport store(folder_.string());
  const std::string data = ipc::Base64Encode("client\ndev tun\nremote 192.0.2.1\n");
  // Refused even with overwrite set, and before the folder is looked at: no sample file exists
  // here.
  EXPECT_EQ(store.Base64Upload("sample.ovpn", data, true).error().message(), "cannot overwrite sample.ovpn");
  ASSERT_TRUE(store.Base64Upload("a.ovpn", data, false));
  EXPECT_EQ(Read("a.ovpn"), "client\ndev tun\nremote 192.0.2.1\n");
  EXPECT_EQ(Mode("a.ovpn"), 0600u);  // profiles carry client keys
  EXPECT_EQ(store.Base64Upload("a.ovpn", ipc::Base64Encode("dev tap\nremote 192.0.2.1\n"), false).error().message(),
            "cannot overwrite existed *.ovpn");
  ASSERT_TRUE(store.Base64Upload("a.ovpn", ipc::Base64Encode("dev tap\nremote 192.0.2.1\n"), true));
  EXPECT_EQ(Read("a.ovpn"), "dev tap\nremote 192.0.2.1\n");
  // A folder part is cut off; the file lands in the profile folder.
  ASSERT_TRUE(store.Base64Upload("../../b.ovpn", data, false));
  EXPECT_EQ(Read("b.ovpn"), "client\ndev tun\nremote 192.0.2.1\n");
  EXPECT_FALSE(fs::exists(folder_.parent_path() / "b.ovpn"));
  // rfind from position 0 that yields 0 is a prefix test, so the offset that follows in the
  // message is left open.
  EXPECT_EQ(store.Base64Upload("c.ovpn", "not base64!", false)
                .error()
                .message()
                .rfind("illegal base64 data at input byte", 0),
            0u);
  EXPECT_FALSE(fs::exists(folder_ / "c.ovpn"));
  // The data is valid and overwrite is set, which leaves the name as the only ground for refusal.
  for (const char* name : {"x y.ovpn", "x.conf", "--up.ovpn;"}) {
    EXPECT_EQ(store.Base64Upload(name, data, true).error().message(), "invalid input") << name;
  }
}

TEST_F(ProfileStoreTest, HttpUploadStoresUnderTheSentNameWithTheSameRefusals) {
  ImportExport store(folder_.string());
  auto form = Form("dir/user.ovpn", "remote vpn.example.net\n");
  auto written = store.HttpUpload(*form.first_file("filename"), false);
  ASSERT_TRUE(written) << written.error().message();
  // "remote vpn.example.net" has 22 characters, and the newline makes 23.
  EXPECT_EQ(*written, 23u);
  EXPECT_EQ(Read("user.ovpn"), "remote vpn.example.net\n");
  EXPECT_EQ(Mode("user.ovpn"), 0600u);
  EXPECT_EQ(store.HttpUpload(*form.first_file("filename"), false).error().message(), "cannot overwrite existed *.ovpn");
  // The name is judged before the content, so what the file holds plays no part in this refusal.
  auto sample = Form("sample.ovpn", "x");
  EXPECT_EQ(store.HttpUpload(*sample.first_file("filename"), true).error().message(), "cannot overwrite sample.ovpn");
}

TEST_F(ProfileStoreTest, HttpDownloadCopiesThroughABufferAndReportsMissingFiles) {
  ImportExport store(folder_.string());
  std::vector<std::size_t> pieces;
  std::string copied;
  const DownloadWriter collect = [&](std::string_view data) -> Result<> {
    pieces.push_back(data.size());
    // The bytes are copied because the view points into a buffer that the download clears and
    // fills again.
    copied.append(data);
    return {};
  };
  EXPECT_EQ(store.HttpDownload("none.ovpn", collect).error().message(), "ovpn file not found");
  // This is cut to "x", which lacks the ending; an invalid name gets the same message as a missing
  // file.
  EXPECT_EQ(store.HttpDownload("../x", collect).error().message(), "ovpn file not found");
  EXPECT_TRUE(pieces.empty());

  std::string big;
  // The numbers 0 to 2221 with their commas come to exactly 10000 bytes. Read in full pieces of
  // 1024, they reach the writer as 4096, 4096 and 1808 bytes, hence at least three calls below.
  for (int i = 0; big.size() < 10000; ++i) big += std::to_string(i) + ",";
  std::ofstream(folder_ / "big.ovpn") << big;
  ASSERT_TRUE(store.HttpDownload("big.ovpn", collect));
  EXPECT_EQ(copied, big);
  for (const std::size_t size : pieces) EXPECT_LE(size, 4096u);
  EXPECT_GE(pieces.size(), 3u);

  const auto failing = [](std::string_view) -> Result<> { return Fail("broken pipe"); };
  // The writer's own error comes back unchanged from the first flush.
  EXPECT_EQ(store.HttpDownload("big.ovpn", failing).error().message(), "broken pipe");
}

// The firewall learns the device that openvpn opens: the last dev line outside blocks, read as
// openvpn reads it (lower-case directives, quotes, a leading "--", "setenv opt"), and never a name
// that the profile check would refuse as a device's.
TEST_F(ProfileStoreTest, TheDeviceIsTheLastDevLineOutsideBlocks) {
  struct Case {
    const char* profile;
    const char* device;  // empty: "no dev found in profile"
  };
  // A bare "tun" or "tap" is expected with 0 added, while "tun1" keeps its number. With "dev eth0"
  // before "dev tun" the later line wins and gives "tun0"; a dev line inside <ca> or <connection>
  // does not count, so a profile with no other has no device.
  const Case cases[] = {
      {"client\ndev tun\n", "tun0"},
      {"dev eth0\ndev tun\n", "tun0"},
      {"dev tap\nremote a\ndev tun1\n", "tun1"},
      {"dev tun\n<ca>\ndev ../../x;id\n</ca>\n", "tun0"},
      {"<ca>\ndev eth0\n</ca>\n", ""},
      {"dev tun2\n<connection>\nremote a\ndev tap\n</connection>\n", "tun2"},
      {"  dev\ttun1   # trailing\r\n", "tun1"},
      {"--dev tap\n", "tap0"},
      {"\"dev\" 'tap7'\n", "tap7"},
      {"dev tun\nsetenv opt dev tun3\n", "tun3"},
      {"# dev tap\n; dev tap\ndev-type tun\ndevice x\ndev tun\n", "tun0"},
      {"DEV tap\n", ""},  // openvpn knows no DEV
      {"remote 192.0.2.1\n", ""},
      {"dev\n", ""},
  };
  for (const Case& c : cases) {
    // The temporary stream is closed at the end of this statement, so the profile is on disk
    // before it is read back.
    std::ofstream(folder_ / "p.ovpn", std::ios::trunc) << c.profile;
    auto device = getVpnIface((folder_ / "p.ovpn").string());
    if (*c.device == '\0') {
      ASSERT_FALSE(device) << c.profile;
      EXPECT_EQ(device.error().message(), "no dev found in profile") << c.profile;
    } else {
      ASSERT_TRUE(device) << c.profile << device.error().message();
      EXPECT_EQ(*device, c.device) << c.profile;
    }
  }
  // These must fail with their own message and not as a missing device. Line numbers count from 1
  // over the whole profile: in "dev tun" followed by "dev -r", the second line is blamed although
  // the first is good.
  const struct {
    std::string profile;
    std::string error;
  } refusals[] = {
      {"dev ../../x;id\n", R"(profile directive "dev" is not allowed with "../../x;id" (line 1))"},
      {"dev tun\ndev -r\n", R"(profile directive "dev" is not allowed with "-r" (line 2))"},
      {"dev tun\nsetenv opt dev a/b\n", R"(profile directive "dev" is not allowed with "a/b" (line 2))"},
      {std::string(300, 'x') + "\ndev tun\n", "profile line 1 is longer than 254 characters"},
      {"<ca>\ndev tun\n", "profile block <ca> (line 1) has no closing </ca>"},
  };
  for (const auto& c : refusals) {
    std::ofstream(folder_ / "p.ovpn", std::ios::trunc) << c.profile;
    auto device = getVpnIface((folder_ / "p.ovpn").string());
    ASSERT_FALSE(device) << c.profile;
    // Only the start of the message is compared, so it may go on after the expected text.
    EXPECT_EQ(device.error().message().rfind(c.error, 0), 0u) << device.error().message();
  }
  EXPECT_EQ(getVpnIface((folder_ / "none.ovpn").string()).error().message(),
            "open " + (folder_ / "none.ovpn").string() + ": no such file or directory");
}

}  // namespace
}  // namespace voq::pkg::voq::openvpn
