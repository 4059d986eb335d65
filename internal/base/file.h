#pragma once
// Whole-file reads and atomic replacement of the agent's own configuration files.
#include <sys/types.h>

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
