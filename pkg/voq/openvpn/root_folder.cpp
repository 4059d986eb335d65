#include "pkg/voq/openvpn/root_folder.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "internal/base/text.h"
#include "internal/gofmt/gofmt.h"

namespace voq::pkg::voq::openvpn {
namespace {

using internal::base::FileDescriptor;
using internal::base::PathErrorText;
using internal::gofmt::Sprintf;

constexpr mode_t kRootFolderWayMode = 0755;
constexpr mode_t kRootFolderMode = 0700;

bool OwnedByRoot(const struct stat& status) {
  return status.st_uid == 0 || status.st_uid == ::geteuid();
}

std::unexpected<Error> Open(const std::string& path, std::string_view why) {
  return Fail(Sprintf("%s is open to writers other than root: %s", path, why));
}

// A folder on the way: root's, and written by nobody else (a sticky folder lets nobody else move
// what root has in it).
Result<> CheckWay(const struct stat& status, const std::string& path, const std::string& step) {
  if (!OwnedByRoot(status)) return Open(path, Sprintf("%s belongs to uid %d", step, status.st_uid));
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0) {
    return Open(path, Sprintf("%s may be written by others (mode %o)", step, status.st_mode & 07777));
  }
  return {};
}

}  // namespace

Result<FileDescriptor> OpenRootFolder(const std::string& path, bool make) {
  const std::filesystem::path folder = std::filesystem::path(path).lexically_normal();
  if (!folder.is_absolute() || folder == folder.root_path()) return Open(path, "it is no absolute folder path");
  std::vector<std::string> steps;
  for (const auto& part : folder.relative_path()) {
    if (part.empty()) continue;
    if (part == "..") return Open(path, "it goes up with ..");
    steps.push_back(part.string());
  }
  FileDescriptor current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return Fail(PathErrorText("open", "/", errno));
  std::string reached = "/";
  for (std::size_t index = 0; index < steps.size(); ++index) {
    struct stat status {};
    if (::fstat(current.get(), &status) != 0) return Fail(PathErrorText("stat", reached, errno));
    if (auto way = CheckWay(status, path, reached); !way) return std::unexpected(way.error());
    const bool last = index + 1 == steps.size();
    const std::string& step = steps[index];
    reached = (std::filesystem::path(reached) / step).string();
    FileDescriptor next(::openat(current.get(), step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid() && errno == ENOENT && make) {
      if (::mkdirat(current.get(), step.c_str(), last ? kRootFolderMode : kRootFolderWayMode) != 0 && errno != EEXIST) {
        return Fail(PathErrorText("mkdir", reached, errno));
      }
      next = FileDescriptor(::openat(current.get(), step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next.valid()) {
      if (errno == ELOOP || errno == ENOTDIR) return Open(path, Sprintf("%s is a link or no folder", reached));
      return Fail(PathErrorText("open", reached, errno));
    }
    current = std::move(next);
  }
  struct stat status {};
  if (::fstat(current.get(), &status) != 0) return Fail(PathErrorText("stat", path, errno));
  if (!OwnedByRoot(status)) return Open(path, Sprintf("it belongs to uid %d", status.st_uid));
  if ((status.st_mode & 07777) != kRootFolderMode) {
    return Open(path, Sprintf("its mode is %o, not %o", status.st_mode & 07777, kRootFolderMode));
  }
  return current;
}

Result<> WriteInRootFolder(const FileDescriptor& folder, const std::string& folder_path, const std::string& name,
                           std::string_view text, mode_t mode) {
  const std::string target = (std::filesystem::path(folder_path) / name).string();
  std::string temporary;
  FileDescriptor file;
  for (int attempt = 0; attempt < 16 && !file.valid(); ++attempt) {
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      return Fail(PathErrorText("write", target, errno));
    }
    temporary = "." + name + ".";
    for (const unsigned char byte : random) temporary += Sprintf("%02x", byte);
    file = FileDescriptor(
        ::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file.valid() && errno != EEXIST) return Fail(PathErrorText("open", target, errno));
  }
  if (!file.valid()) return Fail(PathErrorText("open", target, EEXIST));
  int error = ::fchmod(file.get(), mode) == 0 ? 0 : errno;
  while (error == 0 && !text.empty()) {
    const ssize_t written = ::write(file.get(), text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      error = errno;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  if (file.close() != 0 && error == 0) error = errno;
  if (error == 0 && ::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    return Fail(PathErrorText("write", target, error));
  }
  return {};
}

}  // namespace voq::pkg::voq::openvpn
