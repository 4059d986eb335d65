/*
 * Walks an absolute path down from "/" one name at a time, each folder opened relative to the
 * handle of its parent, and judges owner and mode by fstat on the open handle. Parents must pass
 * CheckWay before the next name is opened; the last folder gets a stricter test of its own after
 * the loop. OwnFileAt works relative to the handle this walk returns, so the walk comes first, and
 * its folder_path serves only the error text.
 */
#include "pkg/voq/openvpn/root_folder.h"

#include <fcntl.h>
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

bool OwnedByRoot(const struct stat& status) {
  return status.st_uid == 0 || status.st_uid == ::geteuid();
}

// Opens nothing: it builds the error for a folder that is refused, while failed system calls
// report their errno through PathErrorText.
std::unexpected<Error> Open(const std::string& path, std::string_view why) {
  return Fail(Sprintf("%s is open to writers other than root: %s", path, why));
}

// A folder on the way: root's, and written by nobody else (a sticky folder lets nobody else move
// what root has in it).
Result<> CheckWay(const struct stat& status, const std::string& path, const std::string& step) {
  if (!OwnedByRoot(status)) return Open(path, Sprintf("%s belongs to uid %d", step, status.st_uid));
  // 0755 and a sticky 01777 pass; 0775 is refused.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0) {
    return Open(path, Sprintf("%s may be written by others (mode %o)", step, status.st_mode & 07777));
  }
  return {};
}

}  // namespace

Result<FileDescriptor> OpenRootFolder(const std::string& path, bool make, FolderMode mode) {
  const std::filesystem::path folder = std::filesystem::path(path).lexically_normal();
  // For "/" there would be no steps, and the mode check at the end would fall on the root folder
  // itself.
  if (!folder.is_absolute() || folder == folder.root_path()) return Open(path, "it is no absolute folder path");
  std::vector<std::string> steps;
  for (const auto& part : folder.relative_path()) {
    // A trailing slash ("/a/b/") gives an empty last part, which would otherwise count as the last
    // step.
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
    // O_NOFOLLOW guards only the final name of a path, so each call gets a single name.
    FileDescriptor next(::openat(current.get(), step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid() && errno == ENOENT && make) {
      // EEXIST means another maker came first; its folder is opened and checked like one found
      // there.
      if (::mkdirat(current.get(), step.c_str(), last ? mode.mode : kRootFolderWayMode) != 0 && errno != EEXIST) {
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
  // The match is exact: for 0700, both 0750 and 01700 differ.
  if ((status.st_mode & 07777) != mode.mode) {
    // The folder is root's: what another writer put in it while it was wider is for its user to
    // judge entry by entry (OwnFileAt).
    if (!mode.set) return Open(path, Sprintf("its mode is %o, not %o", status.st_mode & 07777, mode.mode));
    if (::fchmod(current.get(), mode.mode) != 0) return Fail(PathErrorText("chmod", path, errno));
  }
  return current;
}

Result<bool> OwnFileAt(const FileDescriptor& folder, const std::string& folder_path, const std::string& name,
                       mode_t mode, bool make) {
  const std::string path = (std::filesystem::path(folder_path) / name).string();
  // O_NONBLOCK keeps the open from waiting for a writer when a pipe stands at the name.
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  bool replaced = false;
  FileDescriptor file(::openat(folder.get(), name.c_str(), kFlags));
  // A link fails with ELOOP, not ENOENT, and so goes on to removal.
  if (file.valid() || errno != ENOENT) {
    struct stat status {};
    // A second hard link would let the chmod below reach a file known by another name.
    const bool own = file.valid() && ::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode) &&
                     status.st_uid == ::geteuid() && status.st_nlink == 1;
    if (!own) {
      file.close();
      // Without AT_REMOVEDIR a folder at the name is not removed, and the call fails.
      if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        return Fail(PathErrorText("remove", path, errno));
      }
      replaced = true;
    }
  }
  if (!file.valid()) {
    if (!make) return replaced;
    // Made new here: nothing else can stand at the name meanwhile, the folder is root's alone.
    file = FileDescriptor(::openat(folder.get(), name.c_str(), kFlags | O_CREAT | O_EXCL, mode));
    if (!file.valid()) return Fail(PathErrorText("open", path, errno));
  }
  // The umask cuts the mode given at creation (0660 under 022 becomes 0640), and a kept file may
  // have any mode.
  if (::fchmod(file.get(), mode) != 0) return Fail(PathErrorText("chmod", path, errno));
  return replaced;
}

}  // namespace voq::pkg::voq::openvpn
