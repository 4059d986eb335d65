// The group files: their text, reading, atomic saves, and the upgrade of the older single file.
#include "plugin/message/group_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/base/file.h"
#include "testing/support/planted_files.h"
#include "testing/support/support.h"

namespace voq::plugin::message {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary root. messages_ is only a path at first, so a test creates the
// folder itself or leaves that to configUpgrade.
class GroupFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so pattern has to be a writable
    // string and holds the real path afterwards.
    std::string pattern = (fs::temp_directory_path() / "msg-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    messages_ = root_ / "messages";
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string Read(const fs::path& path) { return internal::base::ReadFile(path.string()).value_or("<none>"); }
  void Write(const fs::path& path, const std::string& text) {
    ASSERT_TRUE(internal::base::WriteFileAtomic(path.string(), text));
  }
  bool Logged(const std::string& text) { return lines_->Contains(text); }

  fs::path root_;
  fs::path messages_;
  std::shared_ptr<::voq::testing::support::LogLines> lines_ = std::make_shared<::voq::testing::support::LogLines>();
  // Declared after lines_ because its initializer uses that sink; members are initialized in
  // declaration order.
  internal::util::Entry log_ = internal::util::LogNewWithSink(lines_, true).WithField("origin", "message uploader");
};

TEST_F(GroupFileTest, SavedFilesAreIndentedUnescapedAndEndInANewline) {
  ConfEntry entry;
  entry.ID = 1;
  entry.Topic = "a<b>&c";
  fs::create_directories(messages_);
  const fs::path file = messages_ / "voq-1.json";
  ASSERT_TRUE(save({entry}, file.string()));
  const std::string text = Read(file);
  // rfind with position 0 can match only at the start, so this checks a prefix: the result is 0 or
  // npos.
  EXPECT_EQ(text.rfind("[\n  {\n    \"id\": 1,\n    \"description\": \"\",\n    \"outputTopic\": \"a<b>&c\",\n", 0), 0u)
      << text;
  EXPECT_TRUE(text.ends_with("\n  }\n]\n")) << text;
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(GroupFileText({}), "[]\n");

  // A folder where the file belongs: the save fails and leaves it alone.
  const fs::path blocked = messages_ / "voq-2.json";
  fs::create_directories(blocked);
  auto saved = save({entry}, blocked.string());
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message().find("voq-2.json"), std::string::npos) << saved.error().message();
  EXPECT_TRUE(fs::is_directory(blocked));
  // A failed save has to take its temporary file away as well, not just spare the target.
  EXPECT_FALSE(fs::exists(messages_ / "voq-2.json.tmp"));
}

TEST_F(GroupFileTest, OnlyAMissingFileIsCreatedEmpty) {
  fs::create_directories(messages_);
  const fs::path missing = messages_ / "voq-1.json";
  EXPECT_EQ(load(missing.string(), log_), "[]");
  // The created file is the bare "[]", without the final newline that saving an empty list writes.
  EXPECT_EQ(Read(missing), "[]");

  // load returns the text undecoded: "[{}]" comes back as written, though it holds no usable
  // group.
  Write(missing, "[{}]");
  EXPECT_EQ(load(missing.string(), log_), "[{}]");

  // What a local user can plant in the folder, which is open to the group: none of it is waited
  // on, followed or read whole, and none of it is replaced by the empty list.
  ASSERT_TRUE(::voq::testing::support::PlantNonFiles(messages_.string()));
  auto planted = ::voq::testing::support::PlantedFileNames();
  // The plugin's walk descends into a folder, so such a name does not reach load that way; called
  // directly, load must refuse it too.
  planted.push_back("folder.json");
  for (const auto& name : planted) {
    const fs::path path = messages_ / name;
    // symlink_status looks at the link and not its target, so a link replaced by a regular file
    // would be noticed below.
    const auto kind = fs::symlink_status(path).type();
    EXPECT_EQ(load(path.string(), log_), std::nullopt) << name;
    EXPECT_TRUE(Logged("read messages conf failed, err:read " + path.string() + ": ")) << name;
    EXPECT_EQ(fs::symlink_status(path).type(), kind) << name << " is left as it is";
  }
}

TEST_F(GroupFileTest, UpgradeSplitsTheOldFileByConnection) {
  // Ids are counted anew per connection: voq-1 turns 7 and a missing id into 1 and 2, while voq-2
  // turns its own 7 into 1.
  Write(root_ / "message.json", R"({"version":1,"groups":[)"
                                R"({"id":7,"outputTopic":"a<1>","enable":true,"connectionID":"voq-1"},)"
                                R"({"id":7,"outputTopic":"b","enable":false,"connectionID":"voq-2"},)"
                                R"({"outputTopic":"c","connectionID":"voq-1"},)"
                                R"({"outputTopic":"d","connectionID":"../escape"}]})");
  configUpgrade(root_.string(), messages_.string(), log_);

  EXPECT_FALSE(fs::exists(root_ / "message.json"));
  struct stat info {};
  ASSERT_EQ(::stat(messages_.c_str(), &info), 0);
  // Open to the group, sticky: the group may add files, not move or remove root's.
  EXPECT_EQ(info.st_mode & 07777, 01775u);
  const std::string first = Read(messages_ / "voq-1.json");
  EXPECT_EQ(
      first.rfind("[\n  {\n    \"id\": 1,\n    \"description\": \"\",\n    \"outputTopic\": \"a\\u003c1\\u003e\",", 0),
      0u)
      << first;
  EXPECT_NE(first.find("\"id\": 2,"), std::string::npos);
  EXPECT_EQ(first.find("connectionID"), std::string::npos);
  EXPECT_TRUE(first.ends_with("]")) << "no final newline";
  EXPECT_NE(Read(messages_ / "voq-2.json").find("\"id\": 1,"), std::string::npos);
  // From the message folder, "../escape.json" would land here in the root.
  EXPECT_FALSE(fs::exists(root_ / "escape.json"));
  EXPECT_TRUE(Logged("upgrade messages config skipped, invalid connectionID:\"../escape\""));
  EXPECT_TRUE(Logged("start upgrade v1 messages configuration"));
}

TEST_F(GroupFileTest, UpgradeWithoutGroupsOrWithBrokenOnesOnlyRemovesTheOldFile) {
  // Both inputs use the same root, so the second upgrade also covers a message folder that already
  // exists.
  for (const std::string& old : {std::string(R"({"version":1})"), std::string(R"({"groups":[{"enable":"yes"}]})")}) {
    Write(root_ / "message.json", old);
    configUpgrade(root_.string(), messages_.string(), log_);
    EXPECT_FALSE(fs::exists(root_ / "message.json")) << old;
    EXPECT_TRUE(fs::is_empty(messages_)) << old;
  }
  EXPECT_TRUE(
      Logged("upgrade messages config failed, err:json: cannot unmarshal string into Go struct field "
             "V1ConfEntry.enable of type bool"));
}

}  // namespace
}  // namespace voq::plugin::message
