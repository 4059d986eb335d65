/*
 * Pins the text form of a setting, the wording of decoding errors, and how settings are loaded
 * from and saved to a folder. The SettingForm cases work on text alone, mostly around one shared
 * sample. The ConfFiles cases run loadConf and saveConf against a temporary folder, which reaches
 * them through the process-wide cloud setting, so that setting has to be installed before either
 * call and reset afterwards.
 */
#include "plugin/devicedb/setting.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/util/settings.h"
#include "plugin/devicedb/conf.h"
#include "testing/support/planted_files.h"
#include "testing/support/support.h"

namespace voq::plugin::devicedb {
namespace {

namespace fs = std::filesystem;

// The mask can only be read by setting it, so it is zero for a moment and then put back. A file
// created by another thread in between would get wider permissions than usual.
mode_t GetUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

Setting Sample() {
  Setting setting;
  setting.ConnectionID = "voq-1";
  setting.Enable = true;
  setting.Properties = std::vector<PropertyTable>{
      {.Name = "device",
       .Properties = std::vector<Property>{{.Name = "ethernets",
                                            .EventKey = "device/ethernets",
                                            .Desired = {.Path = "/device/ethernets", .Method = "PUT"},
                                            .Source = {.Path = "device/ethernets", .Method = "GET"},
                                            .SourceFilter = std::vector<std::string>{"a.b"}}}},
  };
  // The entries are chosen for their edge cases: "z" stands before "device" to show the sorting,
  // "p" has a list that is present but empty, and one path is plain while the other is in URL
  // mode.
  setting.Selections = Selection{
      {"z", std::map<std::string, PathList>{{"p", std::vector<RelativePath>{}}}},
      {"device",
       std::map<std::string, PathList>{
           {"ethernets", std::vector<RelativePath>{{.Source = "", .ReportedPath = "eth", .DesiredPath = "eth"},
                                                   {.URLModePath = "big", .Source = "<x>"}}}}},
  };
  return setting;
}

TEST(SettingForm, WritesKeysInOrderSelectionsSortedAndAbsentAsNull) {
  // "device" must come out before "z" although it was inserted second. The plain path has no
  // urlModePath key at all, while empty strings such as its source are still written.
  EXPECT_EQ(
      CompactText(ToJSON(Sample())),
      R"({"properties":[{"name":"device","properties":[{"name":"ethernets","eventKey":"device/ethernets",)"
      R"("desired":{"path":"/device/ethernets","method":"PUT"},"source":{"path":"device/ethernets","method":"GET"},)"
      R"("sourceFilter":["a.b"]}]}],"selections":{"device":{"ethernets":[{"source":"","reportedPath":"eth",)"
      R"("desiredPath":"eth"},{"urlModePath":"big","source":"\u003cx\u003e","reportedPath":"","desiredPath":""}]},)"
      R"("z":{"p":[]}},"connectionID":"voq-1","enable":true,"SkipFirstComplete":false})");
  EXPECT_EQ(CompactText(ToJSON(Setting{})),
            R"({"properties":null,"selections":null,"connectionID":"","enable":false,"SkipFirstComplete":false})");
  EXPECT_EQ(IndentedText(ToJSON(Setting{.ConnectionID = "c"})),
            "{\n  \"properties\": null,\n  \"selections\": null,\n  \"connectionID\": \"c\",\n  \"enable\": false,\n"
            "  \"SkipFirstComplete\": false\n}");
}

TEST(SettingForm, ReadsBackWhatItWrites) {
  // The comparison tells an absent optional from an empty one, so the empty list of "z"/"p" has to
  // come back as an empty list and not as absent.
  auto decoded = DecodeSetting(IndentedText(ToJSON(Sample())));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, Sample());
}

TEST(SettingForm, DecodingCases) {
  struct Case {
    const char* text;
    bool ok;
    const char* expect;  // the re-encoded setting, or the start of the error
  };
  // Errors name the innermost struct, then the keys from the top without list positions: a number
  // as the name of a property inside a table gives Property.properties.properties.name. Both kinds
  // of expectation are compared as whole strings, so a changed wording fails here.
  const Case cases[] = {
      // Unknown keys ignored, missing ones zero, a key of another case still read.
      {R"({"connectionID":"a","extra":1,"ENABLE":true})", true,
       R"({"properties":null,"selections":null,"connectionID":"a","enable":true,"SkipFirstComplete":false})"},
      // "urlModePath" absent versus empty: both plain, only the present one is written again.
      {R"({"selections":{"t":{"p":[{"urlModePath":"","source":"s"},{"source":"s"}]}}})", true,
       R"({"properties":null,"selections":{"t":{"p":[{"urlModePath":"","source":"s","reportedPath":"",)"
       R"("desiredPath":""},{"source":"s","reportedPath":"","desiredPath":""}]}},"connectionID":"",)"
       R"("enable":false,"SkipFirstComplete":false})"},
      {R"({"selections":null,"properties":[]})", true,
       R"({"properties":[],"selections":null,"connectionID":"","enable":false,"SkipFirstComplete":false})"},
      {"[]", false, "json: cannot unmarshal array into Go value of type devicedb.Setting"},
      {R"({"enable":"yes"})", false, "json: cannot unmarshal string into Go struct field Setting.enable of type bool"},
      // null is no switch and no text; lists and maps may be null.
      {R"({"enable":null})", false, "json: cannot unmarshal null into Go struct field Setting.enable of type bool"},
      {R"({"properties":[{"name":null}]})", false,
       "json: cannot unmarshal null into Go struct field PropertyTable.properties.name of type string"},
      {R"({"properties":[{"properties":[{"sourceFilter":[null]}]}]})", false,
       "json: cannot unmarshal null into Go struct field Property.properties.properties.sourceFilter of type string"},
      {R"({"properties":[{"properties":[{"name":1}]}]})", false,
       "json: cannot unmarshal number into Go struct field Property.properties.properties.name of type string"},
      {"{", false, "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeSetting(c.text);
    // A mismatch ends the whole test at this point, which keeps the branches below from reading a
    // value or an error that is not there.
    ASSERT_EQ(decoded.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(CompactText(ToJSON(*decoded)), c.expect) << c.text;
    } else {
      EXPECT_EQ(decoded.error().message(), c.expect) << c.text;
    }
  }
  const RelativePath empty_url{.URLModePath = ""};
  EXPECT_FALSE(empty_url.IsURLMode());
}

// An entry with an empty list counts as not selected, and so does a missing selection. Table names
// match by exact case, unlike the JSON keys, so "Device" does not find "device".
TEST(SettingForm, SelectedMeansAtLeastOnePath) {
  const Setting setting = Sample();
  EXPECT_NE(SelectedPaths(setting.Selections, "device", "ethernets"), nullptr);
  EXPECT_EQ(SelectedPaths(setting.Selections, "z", "p"), nullptr);
  EXPECT_EQ(SelectedPaths(setting.Selections, "Device", "ethernets"), nullptr);
  EXPECT_EQ(SelectedPaths(std::nullopt, "device", "ethernets"), nullptr);
}

class ConfFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string and not a literal.
    std::string pattern = (fs::temp_directory_path() / "devicedb-conf-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    lines_ = std::make_shared<testing::support::LogLines>();
    log_ = internal::util::LogNewWithSink(lines_, true).WithField("origin", "devicedb");
    Use(false);
  }
  void TearDown() override {
    // The setting outlives the test, so it is reset before the folder it names is removed.
    internal::util::SetCloudSettingForTesting(internal::util::DefaultCloudSetting(false, ""));
    fs::remove_all(root_);
  }
  // Replaces the whole cloud setting, so the folder has to be given again on each call. With keep
  // false, loadConf empties the twin folder; with true it reads what is there.
  void Use(bool keep) {
    auto setting = internal::util::DefaultCloudSetting(false, "");
    setting.ConfigFolderPath = root_;
    setting.KeepAllTwinConf = keep;
    internal::util::SetCloudSettingForTesting(setting);
  }
  void Write(const std::string& relative, const std::string& text) {
    fs::create_directories(fs::path(root_ + "/twin/" + relative).parent_path());
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before a following loadConf reads it.
    std::ofstream(root_ + "/twin/" + relative) << text;
  }

  std::string root_;
  std::shared_ptr<testing::support::LogLines> lines_;
  internal::util::Entry log_;
};

TEST_F(ConfFiles, StartClearsTheFolderUnlessKept) {
  Write("a.json", R"({"connectionID":"a"})");
  // The valid file must be neither returned nor left behind, yet the twin folder itself has to
  // exist afterwards, because later saves go into it.
  EXPECT_TRUE(loadConf(log_).empty());
  EXPECT_FALSE(fs::exists(root_ + "/twin/a.json"));
  struct stat info {};
  ASSERT_EQ(::stat((root_ + "/twin").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
}

TEST_F(ConfFiles, KeptFilesLoadInPathOrderSkippingBadOnes) {
  Use(true);
  Write("b.json", "not json");
  Write("a.json", R"({"connectionID":"a","enable":true})");
  Write("c.txt", R"({"connectionID":"c"})");
  Write("sub/d.json", R"({"connectionID":"d"})");
  Write("x.json", R"({"connectionID":"voq-1"})");
  const auto settings = loadConf(log_);
  // Five files give three settings: b.json does not parse and c.txt has another extension.
  // Subfolders are searched too, and sub/d.json sorts between a.json and x.json.
  ASSERT_EQ(settings.size(), 3u);
  EXPECT_EQ(settings[0].ConnectionID, "a");
  EXPECT_EQ(settings[1].ConnectionID, "d");
  EXPECT_EQ(settings[2].ConnectionID, "voq-1");
  EXPECT_TRUE(lines_->Contains("[origin:devicedb] - unmarshal file:" + root_ + "/twin/b.json content failed"));

  // What a local user can plant in the folder, which is open to the group (mode 01775): none of
  // it is waited on, followed or read whole; each is named in the log and skipped.
  struct stat info {};
  ASSERT_EQ(::stat((root_ + "/twin").c_str(), &info), 0);
  // The wider mask keeps the sticky bit in the comparison. Write had already created the folder
  // with ordinary permissions, so loadConf must set this mode on an existing folder as well,
  // whatever the umask.
  EXPECT_EQ(info.st_mode & 07777, 01775u);
  ASSERT_TRUE(testing::support::PlantNonFiles(root_ + "/twin"));
  EXPECT_EQ(loadConf(log_).size(), 3u);
  auto planted = testing::support::PlantedFileNames();
  planted.push_back("folder.json");
  for (const auto& name : planted) {
    // The expected text stops after "err:read ", which leaves the reason that follows open, as it
    // can differ from one kind of entry to the next.
    EXPECT_TRUE(lines_->Contains("read conf file:" + root_ + "/twin/" + name + " failed, err:read ")) << name;
  }

  // The file's name plays no part: saving "voq-1" writes a second file beside x.json.
  ASSERT_TRUE(saveConf(log_, settings[2].ConnectionID, settings[2]));
  EXPECT_TRUE(fs::exists(root_ + "/twin/x.json"));
  EXPECT_TRUE(fs::exists(root_ + "/twin/voq-1.json"));
}

TEST_F(ConfFiles, SaveWritesIndentedFileAndRefusesNamesThatAreNotOneElement) {
  (void)loadConf(log_);
  ASSERT_TRUE(saveConf(log_, "voq-1", Setting{.ConnectionID = "voq-1"}));
  const std::string path = root_ + "/twin/voq-1.json";
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // The file holds exactly the indented form, without a newline at the end.
  EXPECT_EQ(text.str(), IndentedText(ToJSON(Setting{.ConnectionID = "voq-1"})));
  auto back = DecodeSetting(text.str());
  ASSERT_TRUE(back);
  // An absent selection is written as null and must be read back as absent, not as an empty map.
  EXPECT_FALSE(back->Selections.has_value());
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The umask still applies to a saved file: 0022 leaves 0644, while 0077 leaves 0600.
  EXPECT_EQ(info.st_mode & 0777, 0644u & ~GetUmask());
  // loadConf emptied the folder first, so a count of one also shows that saving leaves no
  // temporary file beside the result.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/twin"), fs::directory_iterator()), 1);

  // Besides separators and dot names, an empty name, one with a blank and a bare ".json" are
  // refused.
  for (const std::string bad : {"../x", "a/b", "..", ".", "", "a b", ".json"}) {
    EXPECT_FALSE(saveConf(log_, bad, Setting{})) << bad;
  }
  // "../x" would land here, one level above the twin folder. The log line below shows that
  // resolved path together with the id as it was given.
  EXPECT_FALSE(fs::exists(root_ + "/x.json"));
  EXPECT_TRUE(lines_->Contains("save[" + root_ + "/x.json] error: invalid connection id \"../x\""));
}

}  // namespace
}  // namespace voq::plugin::devicedb
