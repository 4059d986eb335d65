/*
 * Makes and checks folders that belong to this process's user and are closed to others. The checks
 * open the folder without following a link and then ask the open descriptor, so owner and mode are
 * those of one and the same folder. PreparePrivateFolder repairs a loose mode, whereas
 * CheckPrivateFolder changes nothing and reports it. The two functions that make new folders check
 * or prepare the place first and leave the random name to mkdtemp.
 */
#include "corvane/pkg/share/utils/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "internal/base/text.h"
#include "internal/gofmt/gofmt.h"

namespace voq::corvane::pkg::share::utils {
namespace {

using voq::internal::base::PathErrorText;

// Closes the descriptor on each return path; copying is barred because two owners would close the
// same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// Opens the folder itself, never a link in its place, so the checks and the mode change below act
// on the folder that was checked.
Result<int> OpenFolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Opening a link or a plain file with these flags ends in one of these codes, which get a
    // clearer text than the system's.
    if (errno == ELOOP || errno == ENOTDIR) {
      return Fail(voq::internal::gofmt::Sprintf("%s is not a private folder: not a folder", path));
    }
    return Fail(PathErrorText("open", path, errno));
  }
  return fd;
}

Result<struct stat> Owned(int fd, const std::string& path) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return Fail(PathErrorText("stat", path, errno));
  // The effective uid is compared because it is the one that new folders and files are given.
  if (status.st_uid != ::geteuid()) {
    return Fail(voq::internal::gofmt::Sprintf("%s is not a private folder: owned by uid %d", path, status.st_uid));
  }
  return status;
}

}  // namespace

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // A slash is not in the set, so a name that passes cannot lead out of its folder. The cast is
  // needed because isalnum is undefined for negative char values.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

Result<> PreparePrivateFolder(const std::string& path) {
  const std::filesystem::path folder(path);
  std::filesystem::path built;
  // For "/tmp/.cloud" the parts are "/" and "tmp"; the root is skipped. Results of making parents
  // are not looked at: if one is still missing, the folder's own mkdir below fails and reports it.
  for (const auto& part : folder.parent_path()) {
    built /= part;
    if (built == built.root_path()) continue;
    ::mkdir(built.c_str(), 0775);
  }
  // An existing entry is accepted for now; the open and the owner check that follow decide whether
  // it will do.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Fail(PathErrorText("mkdir", path, errno));
  auto fd = OpenFolder(path);
  if (!fd) return std::unexpected(fd.error());
  const Descriptor folder_fd(*fd);
  if (auto owned = Owned(folder_fd.get(), path); !owned) return std::unexpected(owned.error());
  // The owner check must come first, since a process running as root could change the mode of
  // another user's folder.
  if (::fchmod(folder_fd.get(), 0700) != 0) return Fail(PathErrorText("chmod", path, errno));
  return {};
}

Result<> CheckPrivateFolder(const std::string& path) {
  auto fd = OpenFolder(path);
  if (!fd) return std::unexpected(fd.error());
  const Descriptor folder_fd(*fd);
  auto owned = Owned(folder_fd.get(), path);
  if (!owned) return std::unexpected(owned.error());
  // Mode 0750 leaves 050 under this mask and is refused; 0700 leaves 0 and passes.
  if ((owned->st_mode & 077) != 0) {
    return Fail(voq::internal::gofmt::Sprintf("%s is not a private folder: mode %o", path, owned->st_mode & 0777));
  }
  return {};
}

Result<std::string> MakeFreshPrivateFolder(const std::string& name) {
  const std::filesystem::path path(name);
  const std::string parent = path.parent_path().string();
  // A trailing slash leaves an empty file name, so "/tmp/x/" is refused.
  if (!path.is_absolute() || !IsPlainFileName(path.filename().string())) {
    return Fail(voq::internal::gofmt::Sprintf("%s is no absolute path of a plain name", name));
  }
  auto fd = OpenFolder(parent);
  if (!fd) return std::unexpected(fd.error());
  const Descriptor parent_fd(*fd);
  struct stat status {};
  if (::fstat(parent_fd.get(), &status) != 0) return Fail(PathErrorText("stat", parent, errno));
  if (status.st_uid != 0 && status.st_uid != ::geteuid()) {
    return Fail(voq::internal::gofmt::Sprintf("%s belongs to uid %d", parent, status.st_uid));
  }
  // /tmp with mode 1777 passes, as the sticky bit makes up for its open write bits; 0775 without
  // that bit does not.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0) {
    return Fail(voq::internal::gofmt::Sprintf("%s may be written by others (mode %o)", parent, status.st_mode & 07777));
  }
  std::string pattern = name + ".XXXXXX";
  // mkdtemp writes the random characters over the X's in place, so pattern holds the new folder's
  // path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(PathErrorText("mkdtemp", pattern, errno));
  return pattern;
}

Result<std::string> MakePrivateSubfolder(const std::string& folder, std::string_view prefix) {
  if (!IsPlainFileName(prefix)) {
    return Fail(voq::internal::gofmt::Sprintf("%s is not a plain file name", std::string(prefix)));
  }
  // Preparing on each call means that callers need no set-up step, and that a folder removed in
  // the meantime is made again.
  if (auto prepared = PreparePrivateFolder(folder); !prepared) return std::unexpected(prepared.error());
  std::string pattern = folder + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(PathErrorText("mkdtemp", pattern, errno));
  return pattern;
}

}  // namespace voq::corvane::pkg::share::utils
