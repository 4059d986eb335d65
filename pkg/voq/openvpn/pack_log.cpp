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

namespace voq::pkg::voq::openvpn {
namespace {

using internal::base::PathErrorText;

Result<std::vector<std::string>> SortedNames(const std::string& folder) {
  DIR* directory = ::opendir(folder.c_str());
  if (directory == nullptr) return Fail(PathErrorText("open", folder, errno));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int error = errno;
  ::closedir(directory);
  if (error != 0) return Fail(PathErrorText("readdirent", folder, error));
  std::sort(names.begin(), names.end());
  return names;
}

class LogPacker {
 public:
  LogPacker(ZipWriter& zip, std::string_view folder_name, const internal::util::Entry& logger)
      : zip_(zip), folder_name_(folder_name), logger_(logger) {}

  // False once the walk must stop.
  bool Walk(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return Stop(Error(PathErrorText("lstat", path, errno)));
    if (S_ISDIR(status.st_mode)) {
      auto names = SortedNames(path);
      if (!names) return Stop(names.error());
      for (const auto& name : *names) {
        if (!Walk((std::filesystem::path(path) / name).string())) return false;
      }
      return true;
    }
    // Only regular files: a link may lead anywhere, and a pipe would hold the download forever.
    if (!S_ISREG(status.st_mode)) return true;
    internal::base::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.get() < 0) return true;
    const std::string entry = folder_name_ + "/" + std::filesystem::path(path).filename().string();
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

 private:
  bool Stop(const Error& error) {
    logger_.Errorf("pack openvpn log failed: %v", error);
    return false;
  }

  ZipWriter& zip_;
  std::string folder_name_;
  const internal::util::Entry& logger_;
};

}  // namespace

Result<> OvpnManager::PackLogFile(const internal::task::ContextPtr&, const ZipWriter::Sink& writer,
                                  std::string_view folder_name) const {
  ZipWriter zip(writer, 4096);
  LogPacker packer(zip, folder_name, logger_);
  (void)packer.Walk(places_.log_folder);
  (void)zip.Close();
  return {};
}

}  // namespace voq::pkg::voq::openvpn
