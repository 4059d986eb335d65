#include "pkg/voq/conf/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/file_descriptor.h"
#include "internal/base/text.h"

namespace voq::pkg::voq::conf {
namespace {

using internal::base::FileDescriptor;
using internal::base::PathErrorText;

// The files of the folder are certificates, keys and small JSON records; anything far larger is not
// one of them.
constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

// Removes the temporary file unless it was renamed into place.
struct RemoveTemp {
  const std::string& path;
  bool keep = false;
  ~RemoveTemp() {
    if (!keep) ::unlink(path.c_str());
  }
};

// A hidden name beside the target, so the rename stays within one file system.
std::string TempPattern(const std::string& path) {
  const std::filesystem::path target(path);
  return (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
}

// Gives the file its mode, flushes it and renames it over path.
Result<> Commit(FileDescriptor& file, RemoveTemp& temp, const std::string& path, std::filesystem::perms mode) {
  if (::fchmod(file.get(), static_cast<mode_t>(mode)) != 0) return Fail(PathErrorText("chmod", path, errno));
  if (::fsync(file.get()) != 0) return Fail(PathErrorText("write", path, errno));
  if (file.close() != 0) return Fail(PathErrorText("close", path, errno));
  if (::rename(temp.path.c_str(), path.c_str()) != 0) return Fail(PathErrorText("rename", path, errno));
  temp.keep = true;
  return {};
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return Fail(PathErrorText("open", path, errno));
  std::string content;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathErrorText("read", path, errno));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > kMaxFileBytes) return Fail("read " + path + ": file too large");
  }
  return content;
}

Result<std::string> CreateTempFile(const std::string& path) {
  std::string temp = TempPattern(path);
  // mkstemp makes the file 0600, so a key is never readable by others, not even for a moment.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(PathErrorText("open", path, errno));
  ::close(fd);
  return temp;
}

Result<> CommitTempFile(const std::string& temp, const std::string& path, std::filesystem::perms mode) {
  RemoveTemp remove_temp{temp};
  FileDescriptor file(::open(temp.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (file.get() < 0) return Fail(PathErrorText("open", temp, errno));
  return Commit(file, remove_temp, path, mode);
}

Result<> WriteFileAtomic(const std::string& path, std::string_view data, std::filesystem::perms mode) {
  std::string temp = TempPattern(path);
  FileDescriptor file(::mkostemp(temp.data(), O_CLOEXEC));
  if (file.get() < 0) return Fail(PathErrorText("open", path, errno));
  RemoveTemp remove_temp{temp};
  while (!data.empty()) {
    const ssize_t n = ::write(file.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathErrorText("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Commit(file, remove_temp, path, mode);
}

}  // namespace voq::pkg::voq::conf
