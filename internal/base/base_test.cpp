#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/file_descriptor.h"
#include "internal/base/text.h"
#include "testing/support/planted_files.h"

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

// A listening socket bound at path, as a local user could leave one (or the daemon has its own).
FileDescriptor ListenAt(const std::string& path) {
  FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  EXPECT_EQ(::listen(fd.get(), 1), 0);
  return fd;
}

// What a local user can plant among the setting files of a folder open to the group: nothing is
// waited on (a pipe without a writer), followed (a link to /dev/zero) or read whole (a huge file),
// and each refusal names the path and what stands there.
TEST_F(FileTest, ReadsOnlyARegularFileThatStandsAtThePath) {
  const std::string regular = folder_ + "/regular.json";
  ASSERT_TRUE(WriteFileAtomic(regular, "{}"));
  ASSERT_TRUE(voq::testing::support::PlantNonFiles(folder_));
  std::filesystem::create_symlink(regular, folder_ + "/link.json");
  struct Case {
    std::string name, reason;
    int code;
  };
  for (const auto& c : std::vector<Case>{{"fifo.json", "a named pipe, not a regular file", EINVAL},
                                         {"zero.json", "a symbolic link, not a regular file", ELOOP},
                                         {"link.json", "a symbolic link, not a regular file", ELOOP},
                                         {"folder.json", "a folder, not a regular file", EISDIR},
                                         {"socket.json", "a socket, not a regular file", EINVAL},
                                         {"huge.json", "larger than 16777216 bytes", EFBIG}}) {
    const std::string path = folder_ + "/" + c.name;
    const auto read = ReadRegularFile(path);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().message(), "read " + path + ": " + c.reason);
    EXPECT_EQ(read.error().code(), c.code) << c.name;
  }
  EXPECT_EQ(ReadRegularFile(folder_ + "/missing.json").error().code(), ENOENT);
  EXPECT_EQ(ReadRegularFile(regular).value_or(""), "{}");
  EXPECT_EQ(ReadRegularFile(regular, 2).value_or(""), "{}");
  EXPECT_EQ(ReadRegularFile(regular, 1).error().code(), EFBIG);
  // A file whose size says nothing of what it gives (it may grow while read) is bound as it is read.
  EXPECT_EQ(ReadRegularFile("/proc/self/status", 64).error().code(), EFBIG);
}

// Runs fn in a child process as a local user of group 0 that is not root (uid 65534, no other
// groups) and gives its exit status; fn returns 0 for what it expects.
int AsGroupWriter(const std::function<int()>& fn) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(0) != 0 || ::setuid(65534) != 0) ::_exit(100);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// The folders the daemon opens to its group (the sockets' folder, the setting folders): the group
// may add entries and remove its own, but not move or remove root's, nor the folder itself (a
// socket moved aside and listened at in its place once took root's next request).
TEST_F(FileTest, AGroupFolderKeepsRootsEntriesToRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user";
  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  const std::string sockets = folder_ + "/run/ovx/voqclient";
  ASSERT_TRUE(MakeOwnFolder(sockets, kGroupFolderMode, kGroupFolderMode));
  const std::string socket = sockets + "/connMgmt.sock", aside = socket + ".aside";
  const std::string note = sockets + "/writer.note", moved = folder_ + "/run/ovx/moved";
  const FileDescriptor listener = ListenAt(socket);
  ASSERT_TRUE(WriteFileAtomic(sockets + "/root.json", "{}"));
  const std::string file = sockets + "/root.json";
  EXPECT_EQ(AsGroupWriter([&] {
              if (::rename(socket.c_str(), aside.c_str()) == 0 || errno != EPERM) return 1;
              if (::unlink(socket.c_str()) == 0 || errno != EPERM) return 2;
              if (::rename(file.c_str(), aside.c_str()) == 0 || errno != EPERM) return 3;
              // The folder's own parent: sticky or closed to the group (the process's mask).
              if (::rename(sockets.c_str(), moved.c_str()) == 0 || (errno != EPERM && errno != EACCES)) return 4;
              const int fd = ::open(note.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
              if (fd < 0) return 5;
              ::close(fd);
              return ::unlink(note.c_str()) == 0 ? 0 : 6;
            }),
            0);
  struct stat status {};
  ASSERT_EQ(::lstat(socket.c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
}

// Whatever another user put at the folder's name, the daemon ends with a folder of its own of
// exactly the mode asked, and what a link pointed at is left as it was; a link or a file of root's
// own stays where it is.
TEST_F(FileTest, AnOwnFolderReplacesWhatAnotherUserPutAtItsName) {
  const std::string elsewhere = folder_ + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  // Owned by a local user that is not root (nobody), as what such a user planted would be.
  auto theirs = [](const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0) << path; };
  struct Case {
    std::string name;
    std::function<void(const std::string&)> plant;
  };
  std::vector<Case> cases = {
      {"missing", [](const std::string&) {}},
      {"wide", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0777), 0) << path; }},
  };
  if (::geteuid() == 0) {
    cases.push_back({"link", [&](const std::string& path) {
                       std::filesystem::create_symlink(elsewhere, path);
                       theirs(path);
                     }});
    cases.push_back({"file", [&](const std::string& path) {
                       ASSERT_TRUE(WriteFileAtomic(path, "x"));
                       theirs(path);
                     }});
    cases.push_back({"pipe", [&](const std::string& path) {
                       ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
                       theirs(path);
                     }});
    cases.push_back({"foreign", [&](const std::string& path) {
                       ASSERT_EQ(::mkdir(path.c_str(), 0775), 0);
                       theirs(path);
                     }});
  }
  ASSERT_EQ(::mkdir((folder_ + "/config").c_str(), 0755), 0);
  for (const auto& c : cases) {
    const std::string path = folder_ + "/config/" + c.name;
    c.plant(path);
    ASSERT_TRUE(MakeOwnFolder(path, kGroupFolderMode, 0755)) << c.name;
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode)) << c.name;
    EXPECT_EQ(status.st_mode & 07777, kGroupFolderMode) << c.name;
    EXPECT_EQ(status.st_uid, ::geteuid()) << c.name;
  }
  struct stat status {};
  ASSERT_EQ(::stat(elsewhere.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u) << "the link's target is not changed";
  // Root's own link or file at the name is someone's choice: left as it is, and refused.
  const std::string link = folder_ + "/config/roots-link", file = folder_ + "/config/roots-file";
  std::filesystem::create_symlink(elsewhere, link);
  ASSERT_TRUE(WriteFileAtomic(file, "keep"));
  EXPECT_EQ(MakeOwnFolder(link, kGroupFolderMode, 0755).error().code(), ELOOP);
  EXPECT_EQ(MakeOwnFolder(file, kGroupFolderMode, 0755).error().code(), ENOTDIR);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadFile(file).value_or(""), "keep");
  // Missing parents are made with their own mode.
  ASSERT_TRUE(MakeOwnFolder(folder_ + "/made/on/the/way", 0700, 0755));
  ASSERT_EQ(::stat((folder_ + "/made/on").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u & ~::umask(::umask(0)));
}

}  // namespace
}  // namespace voq::internal::base
