/*
 * Runs the config store against real files in a temporary folder made anew for each test. The
 * tests compare three things after a call: what it returned, what the file holds and what the
 * backup holds. Two of them also count the folder's entries to catch a leftover temporary file.
 * One test changes process-wide limits and signal handling, and has to put them back before it
 * ends.
 */
#include "corvane/pellix/helper/core_config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

namespace voq::corvane::pellix::helper {
namespace {

namespace fs = std::filesystem;

// Nothing means the file could not be opened, while an empty file gives an empty text; the table
// below relies on that difference.
std::optional<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const std::string& path, const std::string& text) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the code under test opens the file.
  std::ofstream(path, std::ios::binary) << text;
}

class CoreConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pellix-config-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so it needs the string's own
    // buffer and folder_ is set only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    file_ = folder_ + "/tags.json";
    backup_ = file_ + ".backup";
  }
  void TearDown() override {
    // The error-code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  std::string folder_;
  std::string file_;
  std::string backup_;
};

TEST_F(CoreConfigTest, AMissingFileIsMadeFromTheDefaultWithItsFolders) {
  const std::string nested = folder_ + "/a/b/tags.json";
  const auto loaded = Config().LoadWithDefault(nested, Json(std::map<std::string, std::vector<int>>{{"k", {1}}}));
  const std::string expected = "{\n \"k\": [\n  1\n ]\n}";
  EXPECT_EQ(loaded, expected);
  EXPECT_EQ(ReadText(nested), expected);
  EXPECT_EQ(ReadText(nested + ".backup"), expected);
  struct stat info {};
  ASSERT_EQ(::stat(nested.c_str(), &info), 0);
  // The mask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the expected mode is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666U & ~mask);
}

TEST_F(CoreConfigTest, LoadingKeepsOnlyJsonDocumentsAndRefreshesTheBackup) {
  // Each row gives the state on disk before the load, whether a default is passed, then the
  // expected result and the state afterwards. A missing optional stands for a missing file.
  const struct {
    std::optional<std::string> file;
    std::optional<std::string> backup;
    bool withDefault;
    std::optional<std::string> loaded;
    std::optional<std::string> fileAfter;
    std::optional<std::string> backupAfter;
  } cases[] = {
      // The backup brings a missing file back.
      {std::nullopt, "[1]", true, "[1]", "[1]", "[1]"},
      {std::nullopt, "[1]", false, "[1]", "[1]", "[1]"},
      // A file that is one object, array or null, with white space around it.
      {" [1, 2]\n", "old", true, " [1, 2]\n", " [1, 2]\n", " [1, 2]\n"},
      {"null", std::nullopt, false, "null", "null", "null"},
      // Anything else gives nothing and leaves the backup alone.
      {"[1] trailing", "old", true, std::nullopt, "[1] trailing", "old"},
      {"42", "old", true, std::nullopt, "42", "old"},
      {"", "old", true, std::nullopt, "", "old"},
      {"\"text\"", std::nullopt, true, std::nullopt, "\"text\"", std::nullopt},
      // Without a default a missing file stays missing.
      {std::nullopt, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::error_code ignored;
    // Every row starts without either file, so nothing carries over from the row before.
    fs::remove(file_, ignored);
    fs::remove(backup_, ignored);
    if (c.file) WriteText(file_, *c.file);
    if (c.backup) WriteText(backup_, *c.backup);
    // The default is an empty object. Each row that passes it also has a file or a backup, so the
    // default must not be used, and "{}" showing up anywhere would fail the row.
    const std::optional<Json> value = c.withDefault ? std::optional<Json>(Json(Resp{})) : std::nullopt;
    const auto label = c.file.value_or("<missing>") + " / " + c.backup.value_or("<missing>");
    EXPECT_EQ(Config().LoadWithDefault(file_, value), c.loaded) << label;
    EXPECT_EQ(ReadText(file_), c.fileAfter) << label;
    EXPECT_EQ(ReadText(backup_), c.backupAfter) << label;
  }
}

TEST_F(CoreConfigTest, ASaveReplacesTheFileAndItsBackup) {
  WriteText(file_, "[1]");
  const auto saved = Config().UpdateDB(file_, std::vector<std::string>{"a"});
  EXPECT_FALSE(saved.error);
  EXPECT_EQ(saved.bytes, "[\n \"a\"\n]");
  EXPECT_EQ(ReadText(file_), saved.bytes);
  EXPECT_EQ(ReadText(backup_), saved.bytes);
  // The two entries are the file and its backup.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder_)) ++entries;
  EXPECT_EQ(entries, 2U) << "no temporary file is left behind";

  // Infinity has no JSON form, so the save ends at the encoding step, with no bytes returned and
  // the earlier file unchanged.
  const auto refused = Config().UpdateDB(file_, std::numeric_limits<double>::infinity());
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->message(), "json: unsupported value: +Inf");
  EXPECT_TRUE(refused.bytes.empty());
  EXPECT_EQ(ReadText(file_), saved.bytes);
}

// Root passes every permission check, so the save is made to fail by the file size limit: the
// write of the new content fails part way.
TEST_F(CoreConfigTest, AFailedSaveLeavesThePreviousFileWholeAndSaysWhy) {
  const std::string previous = "[\n \"previous\"\n]";
  WriteText(file_, previous);
  WriteText(backup_, previous);
  // This text is four times the limit of 1024 bytes set below, while the previous content fits
  // well under it.
  const std::string large(4096, 'x');

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {
  }, before{};
  // By default SIGXFSZ ends the process. When it is ignored, the write past the limit returns an
  // error that the store can report.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so the process may raise it again to the saved value.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  ::testing::internal::CaptureStderr();
  const auto result = Config().UpdateDB(file_, std::vector<std::string>{large});
  const std::string log = ::testing::internal::GetCapturedStderr();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &before, nullptr);

  // The limit and the signal action are restored before this point because a failed ASSERT leaves
  // the test at once.
  ASSERT_TRUE(result.error);
  // The word "write" shows that the temporary file was opened and the failure came later.
  EXPECT_NE(result.error->message().find("write " + file_), std::string::npos) << result.error->message();
  // The 7 extra bytes are the bracket, newline, space and quote before the text, and the quote,
  // newline and bracket after it: 4096 + 7 = 4103.
  EXPECT_EQ(result.bytes.size(), large.size() + 7);
  EXPECT_EQ(ReadText(file_), previous);
  EXPECT_EQ(ReadText(backup_), previous);
  EXPECT_NE(log.find("save db failed: " + file_), std::string::npos) << log;
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder_)) ++entries;
  EXPECT_EQ(entries, 2U);
}

}  // namespace
}  // namespace voq::corvane::pellix::helper
