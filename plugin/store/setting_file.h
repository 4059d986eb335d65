#pragma once
// The plugins' per-connection setting files: JSON with two-space indentation and no final newline,
// mode 0644, written through a temporary file so that a reader (or a crash) never meets half a file.
// The store's and the message groups' folders are open to the daemon's group (mode 0775): a writer
// of that group may place anything in them, so a write goes only through a checked handle of the
// folder, into a file it makes itself.
#include <nlohmann/json.hpp>
#include <string>

#include "internal/base/file.h"
#include "internal/errors/error.h"

namespace voq::plugin::store {

// The file text of a value: two-space indentation, <, > and & escaped as \u003c and so on.
[[nodiscard]] std::string IndentedJSON(const nlohmann::ordered_json& value);

// Replaces path's content with text as one step, mode 0644. The folder is opened first, never
// through a link in its place, and must be the daemon's own (its user's or root's) that others may
// not write; the text goes into a new file of a name of its own in that folder (ending in the
// suffix that folder walks skip), flushed, then renamed over the file's name. What a writer of the
// folder's group placed there (a link, a hard link to another file) is never opened: at most it is
// replaced. The error's text names what failed, its code is the errno.
[[nodiscard]] Result<> WriteFileAtomic(const std::string& path, const std::string& text);

using internal::base::ReadFile;

}  // namespace voq::plugin::store
