/*
 * Exercises whole-file reads, atomic replacement and the two-step temporary file on a real file
 * system. Each test gets its own new folder, and listing that folder afterwards shows whether a
 * temporary file was left behind.
 */
#include "pkg/voq/conf/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace voq::pkg::voq::conf {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so it needs a buffer it may change.
    std::string pattern = (fs::temp_directory_path() / "voq-files-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Names in the folder, so a test sees a left-over temporary file.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, and the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path folder_;
};

TEST_F(FilesTest, WriteReplacesTheFileWithExactlyTheModeAndLeavesNoTemporaryFile) {
  const std::string path = (folder_ / "enroll.key").string();
  // This mask would cut a file created as 0644 down to 0600. The mode still comes out as 0644
  // because it is set with fchmod, which ignores the mask.
  const mode_t old_mask = ::umask(0077);
  ASSERT_TRUE(WriteFileAtomic(path, "first", fs::perms(0644)));
  ::umask(old_mask);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));

  ASSERT_TRUE(WriteFileAtomic(path, "second", fs::perms(0600)));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
  EXPECT_EQ(ReadFile(path).value(), "second");
  EXPECT_EQ(Names(), std::vector<std::string>{"enroll.key"});
}

TEST_F(FilesTest, ErrorsNameTheOperationAndThePath) {
  // The parent folder does not exist, so creating the temporary file fails, yet the message must
  // name the target and not the temporary name.
  const std::string missing = (folder_ / "none" / "voq.json").string();
  auto read = ReadFile(missing);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "open " + missing + ": no such file or directory");
  auto written = WriteFileAtomic(missing, "x", fs::perms(0644));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "open " + missing + ": no such file or directory");
}

TEST_F(FilesTest, TemporaryFileIsPrivateUntilCommittedOverTheTarget) {
  const std::string path = (folder_ / "enroll.crt").string();
  std::ofstream(path) << "old";
  auto temp = CreateTempFile(path);
  ASSERT_TRUE(temp) << temp.error().message();
  EXPECT_EQ(fs::path(*temp).parent_path(), folder_);
  EXPECT_EQ(fs::status(*temp).permissions(), fs::perms(0600));
  std::ofstream(*temp, std::ios::trunc) << "new";
  // Filling the temporary file leaves the target alone; only the rename in CommitTempFile replaces
  // it.
  EXPECT_EQ(ReadFile(path).value(), "old");

  ASSERT_TRUE(CommitTempFile(*temp, path, fs::perms(0644)));
  EXPECT_EQ(ReadFile(path).value(), "new");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));
  EXPECT_EQ(Names(), std::vector<std::string>{"enroll.crt"});
}

}  // namespace
}  // namespace voq::pkg::voq::conf
