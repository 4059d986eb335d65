/*
 * Builds a scratch folder with entries of several kinds and checks which ones count as existing.
 */
#include "corvane/internal/file/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace voq::corvane::internal::file {
namespace {

TEST(FileExistsTest, OnlyEntriesThatAreNotFolders) {
  // The process id keeps test processes that run side by side out of each other's folder.
  const auto root = std::filesystem::path(::testing::TempDir()) / ("file_exists_" + std::to_string(::getpid()));
  // Leftovers of an interrupted run under the same id would make mkfifo fail.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "folder");
  std::ofstream(root / "plain") << "x";
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(root / "plain", root / "link");
  std::filesystem::create_symlink(root / "missing", root / "dangling");

  EXPECT_TRUE(FileExists(root / "plain"));
  EXPECT_TRUE(FileExists(root / "fifo"));
  EXPECT_TRUE(FileExists(root / "link"));
  EXPECT_FALSE(FileExists(root / "folder"));
  EXPECT_FALSE(FileExists(root / "missing"));
  EXPECT_FALSE(FileExists(root / "dangling"));
  // A plain file used as a folder makes stat fail too, which gives false.
  EXPECT_FALSE(FileExists(root / "plain" / "below"));
  EXPECT_FALSE(FileExists(""));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace voq::corvane::internal::file
