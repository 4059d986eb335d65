#pragma once
// The folder of what openvpn reads and listens on (the checked profile copy, the management
// socket). openvpn runs as root and finds them by their paths, again at every rerun: no writer but
// root may move, replace or fill any folder on the way. So every folder from "/" to it belongs to
// root (or to the daemon's own user), none of them but a sticky one may be written by its group or
// by others, and the folder itself is its owner's alone (0700). Each step is opened through the one
// before and never through a link, and what is written there goes through the checked handle.
// openvpn's log folder is checked the same way (root's, down its whole path), with a mode of its own.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/file_descriptor.h"
#include "internal/errors/error.h"

namespace voq::pkg::voq::openvpn {

// What the folder's own mode must be once it is root's.
struct FolderMode {
  mode_t mode = 0700;
  // Another mode is set through the folder's handle (a folder that an older version made wider)
  // instead of refused.
  bool set = false;
};

// The folder's handle once every check holds; with `make`, missing folders are made (those on the
// way 0755, the folder itself with its mode). The error names the folder and what fails.
[[nodiscard]] Result<internal::base::FileDescriptor> OpenRootFolder(const std::string& path, bool make,
                                                                    FolderMode mode = {});

// The file `name` in a folder opened by OpenRootFolder, as a regular file of root's alone with
// `mode` and no other name: whatever else stands at the name (a link, a second name of another
// file, a pipe, another user's file) is taken away first and never followed or opened for
// writing; a missing file is made empty with `make`, and left missing without. True when something
// was taken away.
[[nodiscard]] Result<bool> OwnFileAt(const internal::base::FileDescriptor& folder, const std::string& folder_path,
                                     const std::string& name, mode_t mode, bool make = true);

}  // namespace voq::pkg::voq::openvpn
