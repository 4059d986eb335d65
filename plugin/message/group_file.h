#pragma once
// The group files: one JSON array of groups per connection, "<connection id>.json" in the message
// folder, and the upgrade of the older single file "message.json".
#include <optional>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "internal/messages/group/conf_entry.h"
#include "internal/util/log.h"

namespace voq::plugin::message {

using internal::messages::group::ConfEntry;

// The JSON array of the groups, keys in field order.
[[nodiscard]] nlohmann::ordered_json GroupListJSON(const std::vector<ConfEntry>& list);

// The file's text: two-space indentation, <, > and & as they are, a final newline.
[[nodiscard]] std::string GroupFileText(const std::vector<ConfEntry>& list);

// The file's content. A missing file is created as "[]" (mode 0644) and reads as "[]"; anything
// else that cannot be read, or is no regular file of at most internal/base kMaxSettingFileBytes, is
// logged and left alone, and gives none.
[[nodiscard]] std::optional<std::string> load(const std::string& path, const internal::util::Entry& log);

// Replaces the file as one step; on an error it is as it was.
[[nodiscard]] Result<> save(const std::vector<ConfEntry>& list, const std::string& path);

// The message folder (mode 01775: the group may add files, only root move or remove root's) and,
// when "message.json" lies in the configuration folder, its groups split into one file per
// connection, numbered from 1; "message.json" is removed afterwards.
void configUpgrade(const std::string& config_folder, const std::string& message_folder,
                   const internal::util::Entry& log);

}  // namespace voq::plugin::message
