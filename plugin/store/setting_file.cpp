/*
 * Formats JSON as indented text and replaces a file's content through a handle on its folder,
 * refusing with an error when that folder's owner or mode does not pass the checks.
 */
#include "plugin/store/setting_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/file_descriptor.h"
#include "internal/base/text.h"
#include "internal/gofmt/gofmt.h"

namespace voq::plugin::store {
namespace {

using internal::base::FileDescriptor;
using internal::base::PathErrorText;

constexpr mode_t kSettingFileMode = 0644;

std::unexpected<Error> SystemError(const std::string& operation, const std::string& path, int error) {
  return std::unexpected(Error(PathErrorText(operation, path, error), error));
}

// The folder's handle, when it is the daemon's own folder that no one but its owner and group may
// write.
Result<FileDescriptor> OpenOwnFolder(const std::string& folder) {
  // A symbolic link as the last part of the path fails here. The checks below query this handle,
  // not the path, so they hold for the very folder handed back.
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return SystemError("open", folder, errno);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return SystemError("stat", folder, errno);
  // Root's folders pass too: running as uid 1000, owners 0 and 1000 are accepted, 1001 gets EPERM.
  if (status.st_uid != 0 && status.st_uid != ::geteuid()) {
    return std::unexpected(
        Error(internal::gofmt::Sprintf("open %s: the folder belongs to uid %d", folder, status.st_uid), EPERM));
  }
  // Only the write bit for others counts: 0775 passes, 0777 and the sticky 01777 do not.
  if ((status.st_mode & S_IWOTH) != 0) {
    return std::unexpected(Error(internal::gofmt::Sprintf("open %s: the folder may be written by anyone (mode %o)",
                                                          folder, status.st_mode & 07777),
                                 EPERM));
  }
  return fd;
}

}  // namespace

std::string IndentedJSON(const nlohmann::ordered_json& value) {
  // With the replace handler, invalid UTF-8 becomes U+FFFD; the default handler would throw.
  return internal::gofmt::HTMLEscapeJSON(value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<> WriteFileAtomic(const std::string& path, const std::string& text) {
  const std::filesystem::path target(path);
  // A bare name such as "a.json" has no parent, and an empty path cannot be opened, hence ".".
  const std::string folder_path = target.has_parent_path() ? target.parent_path().string() : ".";
  auto folder = OpenOwnFolder(folder_path);
  if (!folder) return std::unexpected(folder.error());
  return internal::base::WriteFileAtomicAt(*folder, folder_path, target.filename().string(), text, kSettingFileMode);
}

}  // namespace voq::plugin::store
