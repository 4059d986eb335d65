#include "plugin/store/setting_file.h"

#include <fcntl.h>
#include <sys/random.h>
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
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return SystemError("open", folder, errno);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return SystemError("stat", folder, errno);
  if (status.st_uid != 0 && status.st_uid != ::geteuid()) {
    return std::unexpected(
        Error(internal::gofmt::Sprintf("open %s: the folder belongs to uid %d", folder, status.st_uid), EPERM));
  }
  if ((status.st_mode & S_IWOTH) != 0) {
    return std::unexpected(Error(internal::gofmt::Sprintf("open %s: the folder may be written by anyone (mode %o)",
                                                          folder, status.st_mode & 07777),
                                 EPERM));
  }
  return fd;
}

// A new file in the folder under a name of its own; the name is returned through `name`.
Result<FileDescriptor> CreateTemporary(const FileDescriptor& folder, const std::string& base, const std::string& path,
                                       std::string& name) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      return SystemError("open", path, errno);
    }
    name = base + ".";
    for (const unsigned char byte : random) name += internal::gofmt::Sprintf("%02x", byte);
    name += internal::base::kAtomicWriteSuffix;
    FileDescriptor file(
        ::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kSettingFileMode));
    if (file.valid()) return file;
    if (errno != EEXIST) return SystemError("open", path, errno);
  }
  return SystemError("open", path, EEXIST);
}

}  // namespace

std::string IndentedJSON(const nlohmann::ordered_json& value) {
  return internal::gofmt::HTMLEscapeJSON(value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<> WriteFileAtomic(const std::string& path, const std::string& text) {
  const std::filesystem::path target(path);
  const std::string folder_path = target.has_parent_path() ? target.parent_path().string() : ".";
  const std::string base = target.filename().string();
  auto folder = OpenOwnFolder(folder_path);
  if (!folder) return std::unexpected(folder.error());
  std::string temporary;
  auto file = CreateTemporary(*folder, base, path, temporary);
  if (!file) return std::unexpected(file.error());
  // The mode whatever the process's mask.
  int error = ::fchmod(file->get(), kSettingFileMode) == 0 ? 0 : errno;
  std::size_t done = 0;
  while (error == 0 && done < text.size()) {
    const ssize_t written = ::write(file->get(), text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(written);
  }
  if (error == 0 && ::fsync(file->get()) != 0) error = errno;
  if (file->close() != 0 && error == 0) error = errno;
  if (error == 0 && ::renameat(folder->get(), temporary.c_str(), folder->get(), base.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlinkat(folder->get(), temporary.c_str(), 0);
    return SystemError("write", path, error);
  }
  // The rename is durable only once the folder itself is on disk.
  ::fsync(folder->get());
  return {};
}

}  // namespace voq::plugin::store
