/*
 * Replaces and reads whole files, makes folders owned by this process or root, and sets up
 * short-lived folders for binding Unix sockets. Both writers keep one order: a new temporary file,
 * write, fsync, close, rename, then fsync of the folder. A failure after the temporary file exists
 * removes it and leaves the target's old content in place. ReadRegularFile and MakeOwnFolder open
 * without following a link at the last path component, then check the opened handle rather than
 * the path. MakeSocketBinding and RemoveSocketBinding are a pair, the second undoing the first.
 */
#include "internal/base/file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "internal/base/text.h"

namespace voq::internal::base {
namespace {

// The errno arrives as an argument because building the text or cleaning up may change it.
Error SystemError(const std::string& operation, const std::string& path, int error) {
  return Error(PathErrorText(operation, path, error), error);
}

// What stands at a path in words, for a refusal.
const char* KindText(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  // Reached for any kind not listed above, a regular file included, so callers rule out S_ISREG
  // first.
  return "no file";
}

Error NotRegular(const std::string& path, mode_t mode) {
  return Error("read " + path + ": " + KindText(mode) + ", not a regular file",
               S_ISLNK(mode) ? ELOOP : (S_ISDIR(mode) ? EISDIR : EINVAL));
}

Error TooLarge(const std::string& path, std::size_t max_bytes) {
  return Error("read " + path + ": larger than " + std::to_string(max_bytes) + " bytes", EFBIG);
}

}  // namespace

Result<> WriteFileAtomic(const std::string& path, const std::string& text) {
  const std::string temp = path + kAtomicWriteSuffix;
  // Always a file of our own: whatever another process put at the temporary name (a hard link to
  // one of its files, a pipe) is taken away, never written through.
  ::unlink(temp.c_str());
  // O_EXCL makes the open fail with EEXIST if something takes the name again after the unlink,
  // instead of writing into it.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return std::unexpected(SystemError("open", temp, errno));
  ::fchmod(fd, 0644);
  std::size_t done = 0;
  int error = 0;
  // A write may take only part of the text. With 10000 bytes and a first write of 4096, done is
  // 4096 and the next call offers the remaining 5904. EINTR repeats the call from the same offset.
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(written);
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content. Each later step runs only while error is 0, so the first failure is the
  // one reported.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  ::close(fd);
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(SystemError("write", path, error));
  }
  // The rename is durable only once the folder itself is on disk.
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // A bare file name has an empty parent, which means the current directory. Failing to open or
  // flush the folder is not reported, since the new content already stands at the path.
  if (const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

Result<> WriteFileAtomicAt(const FileDescriptor& folder, const std::string& folder_path, const std::string& name,
                          std::string_view text, mode_t mode) {
  // Used only in error texts. The file operations go through the folder handle, so they stay in
  // that folder even if its path is renamed meanwhile.
  const std::string target = (std::filesystem::path(folder_path) / name).string();
  std::string temporary;
  FileDescriptor file;
  // Only a name collision (EEXIST) leads to another attempt with fresh random bytes, 16 at most;
  // any other failure returns at once.
  for (int attempt = 0; attempt < 16 && !file.valid(); ++attempt) {
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      return std::unexpected(SystemError("open", target, errno));
    }
    temporary = "." + name + ".";
    // Each byte becomes two hex digits, so bytes 0a and ff add "0aff" and the six bytes add twelve
    // characters.
    for (const unsigned char byte : random) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", byte);
      temporary += hex;
    }
    temporary += kAtomicWriteSuffix;
    file = FileDescriptor(
        ::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    // errno still belongs to openat here: file held no descriptor before the assignment, so
    // replacing it closes nothing.
    if (!file.valid() && errno != EEXIST) return std::unexpected(SystemError("open", target, errno));
  }
  if (!file.valid()) return std::unexpected(SystemError("open", target, EEXIST));
  // openat applies the process's mask to mode: 0664 under mask 022 would create 0644, and this
  // sets 0664 again.
  int error = ::fchmod(file.get(), mode) == 0 ? 0 : errno;
  // The view itself shrinks from the front after each write, so empty text skips the loop and
  // still yields an empty file.
  while (error == 0 && !text.empty()) {
    const ssize_t written = ::write(file.get(), text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      error = errno;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  if (error == 0 && ::fsync(file.get()) != 0) error = errno;
  // Closed explicitly before the rename so that a close error stops it. An earlier error keeps
  // precedence, and the destructor finds nothing left to close.
  if (file.close() != 0 && error == 0) error = errno;
  if (error == 0 && ::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    return std::unexpected(SystemError("write", target, error));
  }
  // The rename is durable only once the folder itself is on disk.
  ::fsync(folder.get());
  return {};
}

// Follows links, may block on a pipe and has no size limit, unlike ReadRegularFile.
Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SystemError("open", path, errno));
  std::string text;
  char buffer[8192];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(SystemError("read", path, error));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes) {
  // O_NONBLOCK lets the open of a pipe without a writer return at once, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    const int error = errno;
    // A link gives ELOOP and a socket ENXIO: name what stands there rather than the errno's text.
    struct stat status {};
    // This second look at the path only chooses the wording. If a regular file has appeared there
    // meanwhile, the open's own error is reported.
    if ((error == ELOOP || error == ENXIO) && ::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
      return std::unexpected(NotRegular(path, status.st_mode));
    }
    return std::unexpected(SystemError("open", path, error));
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(SystemError("stat", path, errno));
  if (!S_ISREG(status.st_mode)) return std::unexpected(NotRegular(path, status.st_mode));
  // The sign is tested before the cast, as a negative size would turn into a huge unsigned one.
  // Passing this check also bounds the reserve below by max_bytes.
  if (status.st_size < 0 || static_cast<std::size_t>(status.st_size) > max_bytes) {
    return std::unexpected(TooLarge(path, max_bytes));
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[8192];
  // text never exceeds max_bytes, so the subtraction below cannot wrap. With a limit of 10000 and
  // 8192 bytes held, 1808 remain, and a read of 2000 is refused before it is appended.
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError("read", path, errno));
    }
    if (got == 0) break;
    // The file may grow while it is read.
    if (static_cast<std::size_t>(got) > max_bytes - text.size()) return std::unexpected(TooLarge(path, max_bytes));
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

Result<> MakeOwnFolder(const std::string& path, mode_t mode, mode_t parents_mode) {
  const std::filesystem::path folder = std::filesystem::path(path).lexically_normal();
  std::filesystem::path built;
  // For "/a/b/c" this tries "/a", then "/a/b"; the root is skipped. Results are ignored because a
  // parent usually exists already, and one that is truly missing makes the mkdir of path fail
  // below.
  for (const auto& part : folder.parent_path()) {
    built /= part;
    if (built == built.root_path()) continue;
    ::mkdir(built.c_str(), parents_mode);
  }
  auto open_folder = [&] {
    return FileDescriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  };
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(SystemError("mkdir", path, errno));
  FileDescriptor fd = open_folder();
  // With O_DIRECTORY and O_NOFOLLOW together a link may give either code, so lstat decides which
  // of the two is reported.
  if (!fd.valid() && (errno == ELOOP || errno == ENOTDIR)) {
    // A link or a file in the folder's place. Another user's is what they planted at the daemon's
    // name: it goes. One of root's (or ours) is someone's choice, and may hold what no one wants
    // lost: it stays, and the folder is not made.
    struct stat planted {};
    if (::lstat(path.c_str(), &planted) != 0) return std::unexpected(SystemError("stat", path, errno));
    if (planted.st_uid == 0 || planted.st_uid == ::geteuid()) {
      return std::unexpected(SystemError("open", path, S_ISLNK(planted.st_mode) ? ELOOP : ENOTDIR));
    }
    if (::unlink(path.c_str()) != 0) return std::unexpected(SystemError("remove", path, errno));
    // Unlike the first mkdir, EEXIST is an error here: something took the name again after the
    // removal, and it is not tried a second time.
    if (::mkdir(path.c_str(), mode) != 0) return std::unexpected(SystemError("mkdir", path, errno));
    fd = open_folder();
  }
  if (!fd.valid()) return std::unexpected(SystemError("open", path, errno));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(SystemError("stat", path, errno));
  // A folder of root's keeps its owner; only a third user's is taken over.
  if (status.st_uid != 0 && status.st_uid != ::geteuid() && ::fchown(fd.get(), ::geteuid(), ::getegid()) != 0) {
    return std::unexpected(SystemError("chown", path, errno));
  }
  // mkdir's mode went through the process's mask, and an existing folder may have any mode. For
  // example, 01775 under mask 022 is made as 01755 and becomes 01775 here.
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(SystemError("chmod", path, errno));
  return {};
}

std::optional<SocketBinding> MakeSocketBinding(const std::string& path) {
  static constexpr std::string_view kSocketName = "/s";
  // Without a slash, npos + 1 wraps to 0, so parent is empty and the whole path is the name.
  const auto slash = path.rfind('/');
  const std::string parent = path.substr(0, slash + 1);
  // Taken by value because mkdtemp replaces the X's in the string itself. For "/a/b" the
  // candidates are "/a/.b.XXXXXX" and "/a/.XXXXXX".
  for (std::string folder : {parent + "." + path.substr(slash + 1) + ".XXXXXX", parent + ".XXXXXX"}) {
    // Using >= leaves room for the terminating null. Where sun_path has 108 bytes, a folder of 105
    // characters plus "/s" fits and one of 106 does not.
    if (folder.size() + kSocketName.size() >= sizeof(sockaddr_un::sun_path)) continue;
    if (::mkdtemp(folder.data()) == nullptr) return std::nullopt;
    // Built after mkdtemp has filled in the name and before folder is moved from.
    std::string socket = folder + std::string(kSocketName);
    return SocketBinding{.folder = std::move(folder), .socket = std::move(socket)};
  }
  return std::nullopt;
}

void RemoveSocketBinding(const SocketBinding& binding) {
  struct stat info {};
  // Once the socket has been renamed to its final path, lstat fails and only the folder is
  // removed. rmdir takes only an empty folder, so one that still holds some other entry stays.
  if (::lstat(binding.socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == ::geteuid()) {
    ::unlink(binding.socket.c_str());
  }
  ::rmdir(binding.folder.c_str());
}

}  // namespace voq::internal::base
