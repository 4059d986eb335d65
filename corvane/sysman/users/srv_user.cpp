/*
 * Keeps service permission records in a map in memory and in one YAML file each, and passes the
 * permissions they bring to the permission store. ReloadAppPermissions walks the configured
 * folders; each matching file is decoded by AddSrvPermFromFile and entered with SrvUser::Add,
 * which puts the record in the map and then its permissions in the store. Add, Get, Update and
 * Delete work on the map, Save and Remove on the files, so changing both takes one call from each
 * group. table_mutex is released before the permission store is called.
 */
#include "corvane/sysman/users/srv_user.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "corvane/sysman/users/role.h"
#include "corvane/sysman/users/store_settings.h"
#include "corvane/sysman/users/yaml_files.h"
#include "internal/base/text.h"

namespace voq::corvane::sysman::users {
namespace {

namespace fs = std::filesystem;

// Not recursive: code that holds it must not call a method that locks it again.
std::mutex table_mutex;

// Source + "/" + Name -> record; guarded by table_mutex.
std::map<std::string, SrvUser>& Table() {
  static std::map<std::string, SrvUser> table;
  return table;
}

// Source "shop" and Name "mail" give "shop/mail". The key is unambiguous because srvValidate
// rejects a '/' in either part.
std::string Key(const SrvUser& record) {
  return record.Source + "/" + record.Name;
}

// With Name "mail", the source "preinstall" gives mail.yml directly in the preinstalled folder,
// while the source "shop" gives shop/mail.yml below the other sources' folder.
fs::path RecordFile(const SrvUser& record) {
  const StoreSettings settings = GetStoreSettings();
  const std::string file_name = record.Name + ".yml";
  if (record.Source == kPreinstallSource) return fs::path(settings.preinstalled_permission_folder) / file_name;
  return fs::path(settings.other_sources_permission_folder) / record.Source / file_name;
}

// mkdir -p with a mode that keeps the folders writable by their owner only.
void MakeFolders(const fs::path& folder) {
  fs::path current;
  for (const auto& part : folder) {
    current /= part;
    // For "/a/b" the parts are "/", "a" and "b": the root is skipped, then "/a" and "/a/b" are
    // made. The result of mkdir is ignored because an existing folder fails too; a folder that is
    // really missing shows up when WriteFile opens the file.
    if (current == current.root_path()) continue;
    ::mkdir(current.c_str(), 0755);
  }
}

Result<void> WriteFile(const fs::path& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(voq::internal::base::ErrnoText(errno));
  std::size_t written = 0;
  while (written < content.size()) {
    // write may take fewer bytes than offered, so the loop goes on from the count written so far.
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return Fail(voq::internal::base::ErrnoText(error));
    }
    written += static_cast<std::size_t>(n);
  }
  // close can report a write error that write itself did not.
  if (::close(fd) != 0) return Fail(voq::internal::base::ErrnoText(errno));
  return {};
}

Result<void> ReAddAddon(const SrvUser& record) {
  for (const auto& permission : record.Addon) {
    // Deleting first lets this version take the place of one already stored. The first failed Add
    // ends the loop; permissions handled before it stay added.
    permission.Delete();
    if (auto added = permission.Add(); !added) return added;
  }
  return {};
}

// A NUL byte would cut the path short where it is passed on as a C string, so the file opened
// would not be the one named.
bool IsSingleName(const std::string& name) {
  return name != "." && name != ".." && name.find('\0') == std::string::npos;
}

// Kept apart because ReloadAppPermissions goes on with the next source after FileFailed but stops
// at FolderFailed.
enum class WalkEnd { Complete, FileFailed, FolderFailed };

// Loads every file below root whose name ends in "yml", depth first in lexical order, until the
// first failure. Symbolic links to folders are not followed.
WalkEnd Walk(const fs::path& root) {
  std::error_code error;
  // Looks at a link itself and not at its target, so a link to a folder takes the file branch
  // below.
  const fs::file_status status = fs::symlink_status(root, error);
  if (error) return WalkEnd::FolderFailed;
  if (!fs::is_directory(status)) {
    if (!root.filename().string().ends_with("yml")) return WalkEnd::Complete;
    return AddSrvPermFromFile(root.string()) ? WalkEnd::Complete : WalkEnd::FileFailed;
  }
  // Names are collected and sorted because a directory is listed in no fixed order. The order
  // matters: of two files with the same Source and Name, the first one loaded wins.
  std::vector<std::string> names;
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  if (error) return WalkEnd::FolderFailed;
  std::ranges::sort(names);
  for (const auto& name : names) {
    if (const WalkEnd end = Walk(root / name); end != WalkEnd::Complete) return end;
  }
  return WalkEnd::Complete;
}

}  // namespace

Result<void> srvValidate(const SrvUser& record) {
  const auto bad_length = [](const std::string& text) { return text.empty() || text.size() > 255; };
  if (bad_length(record.Source) || bad_length(record.Name)) {
    return Fail("the length of source/name must between 1~255");
  }
  if (record.Source.find('/') != std::string::npos || record.Name.find('/') != std::string::npos) {
    return Fail("source/name cannot contain '/'");
  }
  // Both become names in the file system: "." and ".." would leave the record's folder.
  if (!IsSingleName(record.Source) || !IsSingleName(record.Name)) {
    return Fail("source/name must be a plain file name");
  }
  return {};
}

Result<void> SrvUser::Add() const {
  if (auto valid = srvValidate(*this); !valid) return valid;
  {
    std::lock_guard lock(table_mutex);
    // try_emplace leaves an existing entry untouched, so a duplicate fails here before any of its
    // permissions are replaced.
    if (!Table().try_emplace(Key(*this), *this).second) return Fail("already exist");
  }
  return ReAddAddon(*this);
}

Result<void> SrvUser::Delete() const {
  std::lock_guard lock(table_mutex);
  if (Table().erase(Key(*this)) == 0) return Fail("SrvUser not found");
  return {};
}

Result<void> SrvUser::Get() {
  if (auto valid = srvValidate(*this); !valid) return valid;
  std::lock_guard lock(table_mutex);
  const auto found = Table().find(Key(*this));
  if (found == Table().end()) return Fail("SrvUser not found");
  *this = found->second;
  return {};
}

Result<void> SrvUser::Update() const {
  if (auto valid = srvValidate(*this); !valid) return valid;
  {
    std::lock_guard lock(table_mutex);
    if (!Table().contains(Key(*this))) return Fail("SrvUser not found");
  }
  // Checked before the map is changed, so a missing permission leaves the stored record as it was.
  const PermSet stored = GetPermissionSet();
  for (const auto& id : Required) {
    if (!stored.contains(id)) return Fail("required permission " + id + " not exist");
  }
  {
    std::lock_guard lock(table_mutex);
    Table().insert_or_assign(Key(*this), *this);
  }
  return ReAddAddon(*this);
}

Result<void> SrvUser::Save() const {
  if (auto valid = srvValidate(*this); !valid) return valid;
  ReloadAdminRole();
  const fs::path path = RecordFile(*this);
  MakeFolders(path.parent_path());
  auto text = EncodeServiceFile(*this);
  if (!text) return Fail("json marshal service fail");
  if (!WriteFile(path, *text)) return Fail("write to service file (" + path.string() + ") fail");
  return {};
}

// Works on the Addon list of this object and not on the stored one; a caller that knows just
// Source and Name has to call Get first.
Result<void> SrvUser::Remove() const {
  if (auto valid = srvValidate(*this); !valid) return valid;
  ReloadAdminRole();
  for (const auto& permission : Addon) permission.Delete();
  const fs::path path = RecordFile(*this);
  if (std::remove(path.c_str()) != 0) return Fail("remove " + path.string() + ": " + voq::internal::base::ErrnoText(errno));
  return {};
}

// Errors in reading, decoding or the kind are returned and end the walk of that folder; the
// outcome of Add is not passed on.
Result<void> AddSrvPermFromFile(const std::string& path) {
  auto text = voq::internal::base::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  auto file = DecodeServiceFile(*text);
  if (!file) return std::unexpected(file.error());
  if (file->Kind != "srv-permission") return Fail("invalid permission kind");
  if (file->Spec.Source.empty()) file->Spec.Source = kPreinstallSource;
  // A record loaded before stays as it is.
  (void)file->Spec.Add();
  return {};
}

void ReloadAppPermissions() {
  const StoreSettings settings = GetStoreSettings();
  (void)Walk(settings.preinstalled_permission_folder);

  // One folder per source; a broken file ends only its own source, an unreadable folder all.
  const fs::path other_sources = settings.other_sources_permission_folder;
  std::error_code error;
  std::vector<fs::path> sources;
  for (fs::directory_iterator it(other_sources, error), end; !error && it != end; it.increment(error)) {
    // A separate error code, so an entry whose type cannot be read is skipped without ending the
    // listing. is_directory follows links, hence the extra check for them.
    std::error_code status_error;
    if (it->is_directory(status_error) && !it->is_symlink(status_error)) sources.push_back(it->path());
  }
  // If the listing breaks off, none of the other sources is loaded.
  if (!error) {
    std::ranges::sort(sources);
    for (const auto& source : sources) {
      if (Walk(source) == WalkEnd::FolderFailed) break;
    }
  }
  ReloadAdminRole();
}

void forgetServiceRecords() {
  std::lock_guard lock(table_mutex);
  Table().clear();
}

}  // namespace voq::corvane::sysman::users
