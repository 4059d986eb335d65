#pragma once
#include <string>

namespace voq::corvane::internal::file {

// True when the path names an existing entry that is not a folder (a symbolic link counts by what
// it points to); false when nothing is there, it is a folder, or it cannot be examined.
[[nodiscard]] bool FileExists(const std::string& path);

}  // namespace voq::corvane::internal::file
