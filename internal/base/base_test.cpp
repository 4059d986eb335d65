#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "internal/base/file.h"
#include "internal/base/file_descriptor.h"
#include "internal/base/text.h"

namespace voq::internal::base {
namespace {

TEST(TextTest, TrimsTheCutsetFromBothEnds) {
  struct Case {
    std::string_view text, cutset, want;
  };
  for (const Case& c : {Case{"  a b \t", " \t", "a b"}, Case{"\r\n x\n", kSpace, "x"}, Case{" \v\f ", kSpace, ""},
                        Case{"", kSpace, ""}, Case{"xx", "", "xx"}, Case{"\tkeep\r\n", " \t", "keep\r\n"}}) {
    EXPECT_EQ(TrimSet(c.text, c.cutset), c.want) << "[" << c.text << "]";
  }
  EXPECT_EQ(TrimSpace("\n\t value \r\n"), "value");
}

TEST(TextTest, ClipsLongTextsForTheLog) {
  EXPECT_EQ(ClipForLog("short", 8), "short");
  EXPECT_EQ(ClipForLog("12345678", 8), "12345678");
  EXPECT_EQ(ClipForLog("123456789", 8), "12345678... (9 bytes)");
  // "é" is two bytes: the cut falls before it, not inside it.
  EXPECT_EQ(ClipForLog("1234567\xc3\xa9", 8), "1234567... (9 bytes)");
  EXPECT_EQ(ClipForLog(std::string(1 << 20, 'f')).size(), kLogTextLimit + std::string("... (1048576 bytes)").size());
}

TEST(TextTest, ReadsHexDigitsOfEitherCase) {
  EXPECT_EQ(HexValue('0'), 0);
  EXPECT_EQ(HexValue('9'), 9);
  EXPECT_EQ(HexValue('a'), 10);
  EXPECT_EQ(HexValue('F'), 15);
  for (const char c : {'g', 'G', '/', ':', '@', '`', ' '}) EXPECT_EQ(HexValue(c), -1) << c;
}

TEST(TextTest, ComparesIgnoringAsciiCase) {
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFold("Content-Type", "Content-Typ"));
  EXPECT_FALSE(EqualFold("a", "b"));
  EXPECT_TRUE(StartsWithNoCase("Location: /x", "location:"));
  EXPECT_FALSE(StartsWithNoCase("Loc", "location:"));
}

TEST(TextTest, ErrnoTextsAreInGoWording) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(PathErrorText("open", "/x/y", EACCES), "open /x/y: permission denied");
  // An unknown number still reads as text, not as a crash or an empty reason.
  EXPECT_EQ(ErrnoText(99999), "unknown error 99999");
}

TEST(FileDescriptorTest, ClosesOnceWhicheverOwnerHoldsIt) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  {
    FileDescriptor first(fds[0]);
    FileDescriptor second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), fds[0]);
    FileDescriptor third;
    third = std::move(second);
    EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);
  }
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);

  FileDescriptor empty;
  EXPECT_EQ(empty.close(), 0);
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/voq-base-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string folder_;
};

TEST_F(FileTest, WritesAtomicallyAndReadsBack) {
  const std::string path = folder_ + "/conf.json";
  ASSERT_TRUE(WriteFileAtomic(path, "{\"a\":1}"));
  ASSERT_TRUE(WriteFileAtomic(path, std::string(20000, 'x')));
  auto text = ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::string(20000, 'x'));
  EXPECT_FALSE(std::filesystem::exists(path + kAtomicWriteSuffix));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all, std::filesystem::perms(0644));
}

// What stands at the temporary name is another's: a hard link to its file, or a pipe. The write
// goes to a file of its own, and the other file stays as it was.
TEST_F(FileTest, WhatStandsAtTheTemporaryNameIsNeverWrittenThrough) {
  const std::string path = folder_ + "/conf.json";
  const std::string theirs = folder_ + "/theirs";
  ASSERT_TRUE(WriteFileAtomic(theirs, "their text"));
  std::filesystem::create_hard_link(theirs, path + kAtomicWriteSuffix);
  ASSERT_TRUE(WriteFileAtomic(path, "ours"));
  EXPECT_EQ(*ReadFile(theirs), "their text");
  EXPECT_EQ(*ReadFile(path), "ours");
  ASSERT_EQ(::mkfifo((path + kAtomicWriteSuffix).c_str(), 0644), 0);
  ASSERT_TRUE(WriteFileAtomic(path, "again"));
  EXPECT_EQ(*ReadFile(path), "again");
}

TEST_F(FileTest, FailuresNameTheOperationAndPath) {
  EXPECT_EQ(ReadFile(folder_ + "/missing").error().message(),
            "open " + folder_ + "/missing: no such file or directory");
  EXPECT_EQ(ReadFile(folder_ + "/missing").error().code(), ENOENT);
  EXPECT_EQ(ReadFile(folder_).error().message(), "read " + folder_ + ": is a directory");
  const std::string nowhere = folder_ + "/no/such/file";
  EXPECT_EQ(WriteFileAtomic(nowhere, "x").error().message(),
            "open " + nowhere + kAtomicWriteSuffix + ": no such file or directory");
}

}  // namespace
}  // namespace voq::internal::base
