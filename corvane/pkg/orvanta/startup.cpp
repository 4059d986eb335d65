/*
 * Creates the folders listed in the defaults record that stat cannot find, parents first.
 */
#include "corvane/pkg/orvanta/startup.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "corvane/pkg/orvanta/defaults.h"

namespace voq::corvane::pkg::orvanta {
namespace {

// For "/a/b/c" this makes "/a", "/a/b", then the whole path. The search starts at index 1 to skip
// the leading slash; an existing level is passed over, and another error ends the walk.
void MakeFolderWithParents(const std::string& path) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return;
    if (slash == std::string::npos) return;
  }
}

}  // namespace

void Init() {
  const auto defaults = CurrentDefaults();
  for (const auto& folder : defaults->folders) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) MakeFolderWithParents(folder);
  }
}

}  // namespace voq::corvane::pkg::orvanta
