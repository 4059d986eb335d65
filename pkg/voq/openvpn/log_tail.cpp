/*
 * Finds why a run failed from what it appended to its log: LogSize marks where the run begins, and
 * LastErrorLine later reads from that mark and keeps the last line that TellsError accepts.
 */
#include "pkg/voq/openvpn/log_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>

#include "internal/base/file_descriptor.h"
#include "internal/base/text.h"

namespace voq::pkg::voq::openvpn {
namespace {

constexpr std::uint64_t kTailLimit = 64 * 1024;

bool TellsError(std::string_view line) {
  if (line.ends_with("Exiting due to fatal error")) return false;
  std::string lower(line);
  // tolower is undefined for negative values, so bytes above 127 must arrive as unsigned char.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("error") != std::string::npos;
}

}  // namespace

std::uint64_t LogSize(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return static_cast<std::uint64_t>(status.st_size);
}

std::string LastErrorLine(const std::string& path, std::uint64_t offset) {
  // O_NONBLOCK keeps the open from hanging on a pipe without a writer; the S_ISREG test then turns
  // it away.
  internal::base::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file.valid()) return {};
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (offset > size) offset = 0;
  // With a size of 200 KiB and an offset of 10 KiB, reading begins at 136 KiB, perhaps in
  // mid-line.
  const std::uint64_t from = std::max(offset, size > kTailLimit ? size - kTailLimit : 0);
  std::string text(static_cast<std::size_t>(size - from), '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t got =
        ::pread(file.get(), text.data() + filled, text.size() - filled, static_cast<off_t>(from + filled));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  // The file may shrink after fstat; this drops the zero bytes never filled.
  text.resize(filled);
  std::string_view rest = text;
  std::string_view found;
  while (!rest.empty()) {
    const std::size_t feed = rest.find('\n');
    // Without a newline feed is npos, and substr takes all that is left.
    const std::string_view line = internal::base::TrimSpace(rest.substr(0, feed));
    if (TellsError(line)) found = line;
    if (feed == std::string_view::npos) break;
    rest.remove_prefix(feed + 1);
  }
  return internal::base::ClipForLog(found, 512);
}

}  // namespace voq::pkg::voq::openvpn
