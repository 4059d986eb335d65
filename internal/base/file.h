#pragma once
// Whole-file reads and atomic replacement of the agent's own configuration files.
#include <string>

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

}  // namespace voq::internal::base
