/*
 * A single stat call, which follows symbolic links, decides; its failure counts as absent.
 */
#include "corvane/internal/file/file.h"

#include <sys/stat.h>

namespace voq::corvane::internal::file {

bool FileExists(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  return !S_ISDIR(status.st_mode);
}

}  // namespace voq::corvane::internal::file
