// The log folder as a zip archive, streamed file by file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "internal/base/file_descriptor.h"
#include "internal/base/text.h"
#include "pkg/voq/openvpn/manager.h"
#include "pkg/voq/openvpn/root_folder.h"

namespace voq::pkg::voq::openvpn {
namespace {

using internal::base::PathErrorText;

// The entry names of the folder behind the handle, sorted.
Result<std::vector<std::string>> SortedNames(const internal::base::FileDescriptor& folder, const std::string& path) {
  const int listed = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
  DIR* directory = listed < 0 ? nullptr : ::fdopendir(listed);
  if (directory == nullptr) {
    const int error = errno;
    if (listed >= 0) ::close(listed);
    return Fail(PathErrorText("open", path, error));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int error = errno;
  ::closedir(directory);
  if (error != 0) return Fail(PathErrorText("readdirent", path, error));
  std::sort(names.begin(), names.end());
  return names;
}

// Walks the log folder through handles: each entry is looked at and opened in the folder that was
// opened before it, never through a link, so that nothing that is moved or linked meanwhile (in a
// sub-folder that another writer may change) leads the walk outside the folder.
class LogPacker {
 public:
  LogPacker(ZipWriter& zip, std::string_view folder_name, const internal::util::Entry& logger)
      : zip_(zip), folder_name_(folder_name), logger_(logger) {}

  // False once the walk must stop.
  bool WalkFolder(const internal::base::FileDescriptor& folder, const std::string& path) {
    auto names = SortedNames(folder, path);
    if (!names) return Stop(names.error());
    for (const auto& name : *names) {
      if (!Walk(folder, path, name)) return false;
    }
    return true;
  }

  bool Walk(const internal::base::FileDescriptor& folder, const std::string& folder_path, const std::string& name) {
    const std::string path = (std::filesystem::path(folder_path) / name).string();
    struct stat status {};
    if (::fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return Stop(Error(PathErrorText("lstat", path, errno)));
    }
    if (S_ISDIR(status.st_mode)) {
      const internal::base::FileDescriptor inner(
          ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!inner.valid()) return Stop(Error(PathErrorText("open", path, errno)));
      return WalkFolder(inner, path);
    }
    // Only regular files: a link may lead anywhere, and a pipe would hold the download forever.
    if (!S_ISREG(status.st_mode)) return true;
    internal::base::FileDescriptor file(
        ::openat(folder.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return true;
    const std::string entry = folder_name_ + "/" + name;
    if (!zip_.Create(entry, status.st_mtime, status.st_mode)) return true;
    char buffer[32768];
    while (true) {
      const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Stop(Error(PathErrorText("read", path, errno)));
      if (n == 0) break;
      if (auto written = zip_.Write(std::string_view(buffer, static_cast<std::size_t>(n))); !written) {
        return Stop(written.error());
      }
    }
    if (auto flushed = zip_.Flush(); !flushed) return Stop(flushed.error());
    return true;
  }

  bool Stop(const Error& error) {
    logger_.Errorf("pack openvpn log failed: %v", error);
    return false;
  }

 private:
  ZipWriter& zip_;
  std::string folder_name_;
  const internal::util::Entry& logger_;
};

}  // namespace

Result<> OvpnManager::PackLogFile(const internal::task::ContextPtr&, const ZipWriter::Sink& writer,
                                  std::string_view folder_name) const {
  ZipWriter zip(writer, 4096);
  LogPacker packer(zip, folder_name, logger_);
  // The folder itself is root's down its whole path (as openvpn's start checks it), or nothing of
  // it is handed out.
  struct stat status {};
  if (::lstat(places_.log_folder.c_str(), &status) != 0) {
    (void)packer.Stop(Error(PathErrorText("lstat", places_.log_folder, errno)));
  } else if (auto folder = OpenRootFolder(places_.log_folder, false, {.mode = status.st_mode & 07777}); !folder) {
    (void)packer.Stop(folder.error());
  } else {
    (void)packer.WalkFolder(*folder, places_.log_folder);
  }
  (void)zip.Close();
  return {};
}

}  // namespace voq::pkg::voq::openvpn
