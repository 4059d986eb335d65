/*
 * Loads and saves JSON files as whole units, each mirrored by a copy beside it. A load restores a
 * missing file from that copy, then either reads and checks the file or creates it from the
 * default through the save routine, and last refreshes the copy. Files and copies both go through
 * WriteReplacing, which fills and syncs a temporary file before renaming it. The shared object has
 * no fields, so the state lasting between calls is on disk.
 */
#include "corvane/pellix/helper/core_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "corvane/pellix/core/log.h"
#include "corvane/pellix/model/json_value.h"
#include "internal/base/file.h"
#include "internal/base/text.h"

namespace voq::corvane::pellix::helper {
namespace {

using ::voq::internal::base::PathErrorText;
using ::voq::internal::base::ReadFile;

constexpr std::string_view kBackupSuffix = ".backup";

// One JSON object, array or null with only white space around it.
bool AcceptedDocument(const std::string& bytes) {
  const auto document = model::JsonValue::Parse(bytes);
  // Valid JSON is not enough: a bare 42 or a quoted text parses but is refused.
  return document && (document->is_object() || document->is_array() || document->is_null());
}

bool Exists(const std::string& path) {
  struct stat info {};
  // Any stat failure counts as missing, as does a symbolic link whose target is gone.
  return ::stat(path.c_str(), &info) == 0;
}

// A name beside the target that no other writer of this process or another picks.
std::string TempName(const std::string& path) {
  // The process id separates processes and the atomic counter separates threads, giving names such
  // as tags.json.tmp-812-0. Extending the target's own path keeps both in one folder, as rename
  // cannot cross file systems.
  static std::atomic<unsigned> counter{0};
  return path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

}  // namespace

namespace {

// A failed replacement and whether it failed at the start, on opening the temporary file.
struct WriteFailure {
  bool opening = false;
  Error error;
};

std::expected<void, WriteFailure> WriteReplacing(const std::string& path, std::string_view bytes) {
  const std::string temp = TempName(path);
  // O_EXCL makes the open fail on a name already taken instead of writing into that file.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(WriteFailure{true, Error(PathErrorText("open", path, errno), errno)});
  int error = 0;
  // A write may take only part of the bytes: if 1024 of 4103 go out, the next round asks for the
  // remaining 3079. EINTR leaves error at 0, so the same range is tried again.
  for (std::size_t written = 0; written < bytes.size() && error == 0;) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno != EINTR) error = errno;
      continue;
    }
    written += static_cast<std::size_t>(n);
  }
  // The sync comes before the rename, so the target's name never points to content that has not
  // been flushed. Close runs after a failure too, but the earlier error is the one kept.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(WriteFailure{false, Error(PathErrorText("write", path, error), error)});
  }
  return {};
}

}  // namespace

Result<> WriteFileReplacing(const std::string& path, std::string_view bytes) {
  if (auto written = WriteReplacing(path, bytes); !written) return std::unexpected(std::move(written.error().error));
  return {};
}

CoreConfig& Config() {
  static CoreConfig config;
  return config;
}

void CoreConfig::restore(const std::string& path) {
  const std::string saved = path + std::string(kBackupSuffix);
  // Only a missing file is restored; one that exists with bad content stays. The copy's bytes are
  // not checked here, since the load checks the file afterwards.
  if (!Exists(saved) || Exists(path)) return;
  auto bytes = ReadFile(saved);
  if (!bytes) return;
  (void)WriteFileReplacing(path, *bytes);
}

void CoreConfig::backup(const std::string& path, const std::string& bytes) {
  const std::string saved = path + std::string(kBackupSuffix);
  if (auto written = WriteReplacing(saved, bytes); !written) {
    if (written.error().opening) {
      core::Log().Errorf("failed creating backup file: %s", written.error().error);
    } else {
      core::Log().Errorf("failed writing to file: %s", written.error().error);
    }
  }
}

std::optional<std::string> CoreConfig::LoadWithDefault(const std::string& path, const std::optional<Json>& value) {
  restore(path);
  std::optional<std::string> result;
  if (::access(path.c_str(), R_OK) == 0 || !value) {
    auto bytes = ReadFile(path);
    if (!bytes) return std::nullopt;
    // Refused bytes leave the result empty, which also skips the backup below and so keeps the
    // older copy.
    if (AcceptedDocument(*bytes)) result = std::move(*bytes);
  } else {
    std::error_code failed;
    const auto folder = std::filesystem::path(path).parent_path();
    // A bare file name has an empty parent, so there is no folder to create.
    if (!folder.empty()) std::filesystem::create_directories(folder, failed);
    if (failed) {
      core::Log().Errorf("failed to create file path: %s", failed.message());
      return std::nullopt;
    }
    // The save creates the file; a failed save is logged by it and the default still serves.
    auto saved = UpdateDB(path, *value);
    if (!saved.bytes.empty()) result = std::move(saved.bytes);
  }
  if (result) backup(path, *result);
  return result;
}

SaveResult CoreConfig::UpdateDB(const std::string& path, const Json& value) {
  auto encoded = EncodeIndent(value);
  // Encoding comes before any disk access, so a value without a JSON form leaves the file and its
  // copy untouched.
  if (!encoded) return SaveResult{encoded.error(), {}};
  SaveResult result{std::nullopt, std::move(*encoded)};
  if (auto saved = WriteFileReplacing(path, result.bytes); !saved) {
    core::Log().Errorf("save db failed: %s\n", path);
    // The backup keeps mirroring the file, which still holds its previous content.
    result.error = saved.error();
    return result;
  }
  // Empty text can come from a RawJSON without content; it is reported as an error and not copied
  // to the backup.
  if (result.bytes.empty()) {
    result.error = Error("update db with empty data");
    return result;
  }
  backup(path, result.bytes);
  return result;
}

}  // namespace voq::corvane::pellix::helper
