#pragma once
// The folder of what openvpn reads and listens on (the checked profile copy, the management
// socket). openvpn runs as root and finds them by their paths, again at every rerun: no writer but
// root may move, replace or fill any folder on the way. So every folder from "/" to it belongs to
// root (or to the daemon's own user), none of them but a sticky one may be written by its group or
// by others, and the folder itself is its owner's alone (0700). Each step is opened through the one
// before and never through a link, and what is written there goes through the checked handle.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/file_descriptor.h"
#include "internal/errors/error.h"

namespace voq::pkg::voq::openvpn {

// The folder's handle once every check holds; with `make`, missing folders are made (those on the
// way 0755, the folder itself 0700). The error names the folder and what fails.
[[nodiscard]] Result<internal::base::FileDescriptor> OpenRootFolder(const std::string& path, bool make);

}  // namespace voq::pkg::voq::openvpn
