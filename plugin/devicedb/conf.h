#pragma once
// The per-connection twin setting files: "<connection id>.json" in the folder "twin" of the
// configuration folder.
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "internal/util/log.h"
#include "plugin/devicedb/setting.h"

namespace voq::plugin::devicedb {

// The folder of the setting files.
[[nodiscard]] std::string confFolder();

// The stored settings, in lexical order of their paths (the folder's subfolders included). Unless
// the settings record keeps them, the folder is emptied first, so a start begins with none. Files
// that cannot be read or decoded are logged and skipped, and so is anything but a regular file of at
// most internal/base kMaxSettingFileBytes (the folder is open to the daemon's group).
[[nodiscard]] std::vector<Setting> loadConf(const internal::util::Entry& log);

// Writes the setting to "<name>.json", indented, mode 0644, atomically (a reader never sees half a
// file). The name must be a valid connection id (internal/util ValidConnectionID).
[[nodiscard]] Result<> saveConf(const internal::util::Entry& log, const std::string& name, const Setting& setting);

// True when the name can name a setting file.
[[nodiscard]] bool validConfName(const std::string& name);

}  // namespace voq::plugin::devicedb
