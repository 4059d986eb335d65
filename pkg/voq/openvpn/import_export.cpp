/*
 * Keeps OpenVPN profiles in one folder and moves them in and out. Both upload routes cut the name
 * to its last component, check it and the overwrite rule, then meet in Stage, which checks the
 * content and writes a temporary file that Commit puts in place. Download checks the name the same
 * way and streams the file to the caller's writer through a bounded buffer. The first error ends
 * an operation and is returned as its Result.
 */
#include "pkg/voq/openvpn/import_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "internal/base/file_descriptor.h"
#include "internal/base/text.h"
#include "pkg/ipc/json.h"
#include "pkg/voq/conf/files.h"
#include "pkg/voq/openvpn/profile_check.h"

namespace voq::pkg::voq::openvpn {
namespace {

// Profiles hold client keys: owner-only.
constexpr auto kProfileMode = std::filesystem::perms(0600);
constexpr std::size_t kReadPiece = 1024;
constexpr std::size_t kWriteBuffer = 4096;

}  // namespace

std::string ProfileBaseName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  // The size test keeps a bare "/" as it is, where cutting would leave an empty name; "a/b/" is
  // "a/b" by now and gives "b".
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos && name.size() > 1) {
    name.remove_prefix(slash + 1);
  }
  return std::string(name);
}

bool ValidProfileName(std::string_view name) {
  // Five characters are the ending alone, so ".ovpn" fails and "a.ovpn" has the shortest length
  // that passes.
  if (name.size() <= 5 || !name.ends_with(".ovpn")) return false;
  for (const char c : name) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

std::string ImportExport::Path(std::string_view name) const {
  return (std::filesystem::path(folder_) / ProfileBaseName(name)).string();
}

bool ImportExport::Exists(std::string_view name) const {
  if (!ValidProfileName(ProfileBaseName(name))) return false;
  struct stat status {};
  return ::stat(Path(name).c_str(), &status) == 0;
}

Result<> ImportExport::CheckWritable(const std::string& name, bool overwrite) const {
  if (!ValidProfileName(name)) return Fail("invalid input");
  if (name == kSampleProfile) return Fail("cannot overwrite sample.ovpn");
  struct stat status {};
  // lstat does not follow links, so a symbolic link counts as taken even when its target is gone.
  if (!overwrite && ::lstat(Path(name).c_str(), &status) == 0) return Fail("cannot overwrite existed *.ovpn");
  return {};
}

StagedProfile::StagedProfile(StagedProfile&& other) noexcept
    : staged_(std::move(other.staged_)), target_(std::move(other.target_)) {
  // A moved-from string may keep its text; without the clear, the source's destructor could unlink
  // the file that now belongs to this object.
  other.staged_.clear();
}

StagedProfile::~StagedProfile() {
  if (!staged_.empty()) ::unlink(staged_.c_str());
}

// Emptying staged_ first takes the file away from the destructor whatever the outcome. Call this
// once: a second call would pass on an empty path.
Result<> StagedProfile::Commit() {
  // The temporary file is gone afterwards, in place or removed.
  const std::string staged = std::exchange(staged_, std::string());
  return conf::CommitTempFile(staged, target_, kProfileMode);
}

Result<StagedProfile> ImportExport::Stage(const std::string& name, std::string_view bytes) const {
  // Checked before the temporary file is created, so a refused profile never reaches the disk.
  if (auto checked = CheckProfile(bytes); !checked) return std::unexpected(checked.error());
  const std::string target = Path(name);
  auto temp = conf::CreateTempFile(target);
  if (!temp) return std::unexpected(temp.error());
  // Takes charge of the file before the write, so that the early return below removes a
  // half-written one through the destructor.
  StagedProfile staged(std::move(*temp), target);
  if (auto written = conf::WriteFileAtomic(staged.path(), bytes, kProfileMode); !written) {
    return std::unexpected(written.error());
  }
  return staged;
}

Result<> ImportExport::Base64Upload(std::string_view name, std::string_view data, bool overwrite) {
  const std::string base = ProfileBaseName(name);
  if (auto writable = CheckWritable(base, overwrite); !writable) return writable;
  auto bytes = ipc::Base64Decode(data);
  if (!bytes) return std::unexpected(bytes.error());
  auto staged = Stage(base, *bytes);
  if (!staged) return std::unexpected(staged.error());
  return staged->Commit();
}

Result<StagedProfile> ImportExport::StageUpload(const internal::web::FormFile& file, bool overwrite) {
  const std::string base = ProfileBaseName(file.filename());
  if (auto writable = CheckWritable(base, overwrite); !writable) return std::unexpected(writable.error());
  // Refused before it is read into memory.
  if (auto sized = CheckProfileSize(file.size()); !sized) return std::unexpected(sized.error());
  auto bytes = file.read();
  if (!bytes) return std::unexpected(bytes.error());
  return Stage(base, *bytes);
}

Result<std::size_t> ImportExport::HttpUpload(const internal::web::FormFile& file, bool overwrite) {
  auto staged = StageUpload(file, overwrite);
  if (!staged) return std::unexpected(staged.error());
  if (auto committed = staged->Commit(); !committed) return std::unexpected(committed.error());
  return file.size();
}

Result<> ImportExport::HttpDownload(std::string_view name, const DownloadWriter& writer) const {
  const std::string base = ProfileBaseName(name);
  if (!ValidProfileName(base)) return Fail("ovpn file not found");
  const std::string path = Path(base);
  struct stat status {};
  // Only a missing file is reported here; another stat failure falls through to open and is told
  // by its message.
  if (::stat(path.c_str(), &status) != 0 && errno == ENOENT) return Fail("ovpn file not found");
  internal::base::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return Fail("cannot open ovpn file");
  std::string buffer;
  buffer.reserve(kWriteBuffer);
  char piece[kReadPiece];
  while (true) {
    const ssize_t n = ::read(file.get(), piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("read " + path + ": " + internal::base::ErrnoText(errno));
    if (n == 0) break;
    // Flushes before appending, so the buffer never passes 4096: four full reads of 1024 fill it,
    // and the fifth first sends those 4096 bytes on.
    if (buffer.size() + static_cast<std::size_t>(n) > kWriteBuffer) {
      if (auto written = writer(buffer); !written) return written;
      buffer.clear();
    }
    buffer.append(piece, static_cast<std::size_t>(n));
  }
  // An empty file succeeds without a call to the writer.
  if (buffer.empty()) return {};
  return writer(buffer);
}

}  // namespace voq::pkg::voq::openvpn
