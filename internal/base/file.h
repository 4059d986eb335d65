#pragma once
// Whole-file reads and atomic replacement of the agent's own configuration files, and the folders
// that the daemon's group may add entries to.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/file_descriptor.h"
#include "internal/errors/error.h"

namespace voq::internal::base {

// Replaces path's content with text as one step (a temporary file beside it, flushed to disk, then
// renamed over it), mode 0644, so that a reader, or a crash, never meets half a file. The error's
// text names what failed ("open <path>.tmp: no space left on device"), its code is the errno.
[[nodiscard]] Result<> WriteFileAtomic(const std::string& path, const std::string& text);

// Reads a whole file; the error's text names the path and the system's reason, its code is the errno
// (ENOENT for a file that is not there).
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// The largest file ReadRegularFile takes unless told otherwise: the agent's setting files are JSON
// documents of a few kilobytes, and one of this size is none of them.
inline constexpr std::size_t kMaxSettingFileBytes = std::size_t{16} << 20;

// Reads a whole file from a folder that others may write into: only a regular file that stands at
// the path itself. A link is never followed, a pipe or a device is never waited on or read (the
// open does not block and the kind is checked on the opened file), and a file larger than
// max_bytes, or one that grows past it while it is read, is refused. The error's text names the
// path and the reason ("read /x/a.json: a named pipe, not a regular file", "read /x/a.json: larger
// than 16777216 bytes"); its code is the errno: ENOENT for a missing file, ELOOP for a link,
// EISDIR for a folder, EINVAL for any other kind, EFBIG for a file too large.
[[nodiscard]] Result<std::string> ReadRegularFile(const std::string& path,
                                                  std::size_t max_bytes = kMaxSettingFileBytes);

// The mode of the daemon's folders that its group may add entries to (the sockets' folder, the
// per-connection setting folders): the group may write, and the sticky bit keeps every entry to its
// owner, so that no one but root may rename or remove root's sockets and files there.
inline constexpr mode_t kGroupFolderMode = 01775;

// Makes path a folder of this process's user (or root's) with exactly `mode`; missing parents are
// made with parents_mode (before the process's mask) and left as they are otherwise. The folder is
// opened without following a link and changed only through that handle. What another user put at
// its name is not let stand: a link or a file of theirs is removed and the folder made in its place,
// and a folder of theirs is taken over (owner and group become this process's), so that no one else
// keeps the right to change its entries. A link or a file of root's (or this user's) is left as it
// is, and the error says so (ELOOP, ENOTDIR). The error's text names what failed, its code is the
// errno.
[[nodiscard]] Result<> MakeOwnFolder(const std::string& path, mode_t mode, mode_t parents_mode);

// Where a Unix socket is bound before it takes its path: a fresh folder of this process's own
// beside the path (".<name>.XXXXXX", or ".XXXXXX" where a socket address cannot hold that; mode
// 0700), and the socket's name in it. Others may add entries to the path's folder and watch it: in
// this folder no one else can reach the socket before its mode is set, nor take its name first. The
// socket then takes the path by a rename (or a link), which is never a moment without an entry.
struct SocketBinding {
  std::string folder;
  std::string socket;
};
// None when neither name fits into a socket address or the folder cannot be made.
[[nodiscard]] std::optional<SocketBinding> MakeSocketBinding(const std::string& path);
// Removes what is left of a binding: its socket, while it is a socket of this process's user, and
// the folder.
void RemoveSocketBinding(const SocketBinding& binding);

// The suffix of the temporary file of WriteFileAtomic: folder walks skip such leftovers.
inline constexpr const char* kAtomicWriteSuffix = ".tmp";

// Replaces the file `name` in an opened folder with text as one step, for folders that others may
// write into: the text goes into a new file of a name of its own there (made with O_EXCL, never
// through a link; ".<name>.<random>.tmp"), flushed, then renamed over the name, and the folder
// flushed. Nothing that another writer placed in the folder is opened: at most it is replaced. The
// file gets `mode` whatever the process's mask. The error's text names folder_path/name ("open
// ...", "write ..."), its code is the errno.
[[nodiscard]] Result<> WriteFileAtomicAt(const FileDescriptor& folder, const std::string& folder_path,
                                         const std::string& name, std::string_view text, mode_t mode);

}  // namespace voq::internal::base
