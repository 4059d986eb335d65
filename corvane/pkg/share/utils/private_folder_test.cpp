/*
 * Runs MakePrivateSubfolder against a real temporary folder. It checks that two calls with one
 * prefix get separate folders, that modes are 0700, and that bad prefixes and links are refused.
 */
#include "corvane/pkg/share/utils/private_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace voq::corvane::pkg::share::utils {
namespace {

namespace fs = std::filesystem;

// lstat does not follow links, so a link would show its own mode and not its target's.
unsigned Mode(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST(PrivateSubfolder, EachRequestGetsAFolderOfItsOwnInsideTheClosedFolder) {
  std::string pattern = (fs::temp_directory_path() / "private-folder-XXXXXX").string();
  const std::string root = ::mkdtemp(pattern.data());
  // Neither "a" nor ".cloud" exists yet, so the first call must make the parent too, and the
  // second must accept what it finds.
  const std::string folder = root + "/a/.cloud";

  auto first = MakePrivateSubfolder(folder, "voq-export.");
  auto second = MakePrivateSubfolder(folder, "voq-export.");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(first->starts_with(folder + "/voq-export.")) << *first;
  EXPECT_EQ(Mode(folder), 0700u);
  EXPECT_EQ(Mode(*first), 0700u);

  // A prefix that names another place, and a link in the folder's place, are refused.
  EXPECT_FALSE(MakePrivateSubfolder(folder, "../x"));
  fs::create_directories(root + "/elsewhere");
  fs::create_directory_symlink(root + "/elsewhere", root + "/link");
  EXPECT_FALSE(MakePrivateSubfolder(root + "/link", "voq-import."));
  // A refusal alone is not enough: nothing may have been made through the link either.
  EXPECT_TRUE(fs::is_empty(root + "/elsewhere"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace voq::corvane::pkg::share::utils
