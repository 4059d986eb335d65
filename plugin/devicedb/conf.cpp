/*
 * Keeps twin settings as JSON files under one folder: a load walks the folder tree into a list of
 * decoded settings, and a save encodes one setting and moves it into place by a rename. The folder
 * is worked out from the global cloud setting on each call, so nothing here caches it. A load may
 * delete the whole folder before reading, so earlier saves outlast it only when KeepAllTwinConf is
 * set. A bad file costs a load that one file and a log line, while a failed save is logged and
 * also returned.
 */
#include "plugin/devicedb/conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "corvane/pkg/share/utils/transfer.h"
#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/gofmt/gofmt.h"
#include "internal/util/connection_id.h"
#include "internal/util/settings.h"

namespace voq::plugin::devicedb {
namespace {

using voq::internal::base::PathErrorText;
using voq::internal::base::ReadRegularFile;

namespace fs = std::filesystem;

void Walk(const fs::path& folder, const internal::util::Entry& log, std::vector<Setting>& found) {
  std::error_code ec;
  std::vector<fs::path> entries;
  // An unreadable folder yields no entries, and an error midway keeps those gathered so far;
  // neither throws nor is logged.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  for (const auto& entry : entries) {
    const std::string path = entry.string();
    if (path.size() > 4 && path.ends_with(".json")) {
      // The folder is open to the group: only a regular file of its own name is read (never a pipe,
      // a link or a file of gigabytes).
      auto content = ReadRegularFile(path);
      if (!content) {
        log.Errorf("read conf file:%s failed, err:%s", path, content.error());
      } else if (auto setting = DecodeSetting(*content); !setting) {
        log.Errorf("unmarshal file:%s content failed, err:%s", path, setting.error());
      } else {
        found.push_back(std::move(*setting));
      }
    }
    // symlink_status does not follow links, so a link to a folder is not entered and cannot make
    // the walk circle. A subfolder's settings land at its own place in the order: a.json,
    // b/x.json, c.json.
    if (fs::is_directory(fs::symlink_status(entry, ec))) Walk(entry, log, found);
  }
}

// Writes beside the target and renames over it, so the file is either old or new, never torn.
Result<> WriteAtomically(const std::string& path, std::string_view data, mode_t mode) {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  // The temporary file shares the target's folder, so the rename stays within one file system. Its
  // name, such as x.json.tmp42, does not end in .json, so Walk ignores one left by a crash.
  const std::string temp = path + ".tmp" + std::to_string(generator() % 1000000000);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathErrorText("open", temp, errno));
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may overwrite errno.
      const int error = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return Fail(PathErrorText("write", temp, error));
    }
    // A write may take fewer bytes than asked; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return Fail(PathErrorText("write", temp, error));
  }
  // The rename follows the sync, so the target's name does not come to stand for data that has not
  // reached the disk.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return Fail(PathErrorText("rename", temp, error));
  }
  return {};
}

}  // namespace

std::string confFolder() {
  return internal::util::GetCloudSetting().ConfigFolderPath + "/twin";
}

bool validConfName(const std::string& name) {
  return internal::util::ValidConnectionID(name);
}

std::vector<Setting> loadConf(const internal::util::Entry& log) {
  const std::string folder = confFolder();
  std::error_code ec;
  // A failed removal is ignored, and whatever it leaves behind is loaded below.
  if (!internal::util::GetCloudSetting().KeepAllTwinConf) fs::remove_all(folder, ec);
  // Open to the daemon's group and sticky: the group may add setting files, not move root's.
  (void)internal::base::MakeOwnFolder(folder, internal::base::kGroupFolderMode, 0755);
  std::vector<Setting> found;
  Walk(fs::path(folder), log, found);
  return found;
}

Result<> saveConf(const internal::util::Entry& log, const std::string& name, const Setting& setting) {
  // Built before the name is checked because the log line below needs it; an invalid name gets no
  // further than that text.
  const std::string path =
      fs::path(internal::util::GetCloudSetting().ConfigFolderPath + "/twin/" + name + ".json").lexically_normal();
  Result<> written;
  if (!validConfName(name)) {
    written = Fail(internal::gofmt::Sprintf("invalid connection id %q", name));
  } else {
    written = WriteAtomically(path, IndentedText(ToJSON(setting)), 0644);
  }
  if (!written) log.Errorf("save[%s] error: %v", path, written.error());
  return written;
}

}  // namespace voq::plugin::devicedb
