#pragma once
// Folders for temporary files under a shared place such as /tmp: the folder is used only when it
// is a real folder (not a link) that belongs to this process's user and that nobody else can
// enter, and a file inside it is named only by one plain component. Downloads of desired documents
// and configuration transfers keep their files there.
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace voq::corvane::pkg::share::utils {

// The daemon's private folder for downloads and configuration transfers.
inline constexpr const char* kDownloadFolder = "/tmp/.cloud";

// Makes the folder (missing parents with mode 0775) and closes it to everyone but the owner (0700).
// Fails when what sits at the path is a link, not a folder, or another user's folder.
[[nodiscard]] Result<> PreparePrivateFolder(const std::string& path);

// None when the folder can take private files now: a real folder of this user with no access for
// group or others.
[[nodiscard]] Result<> CheckPrivateFolder(const std::string& path);

// A new folder inside the private folder (made ready first) named prefix followed by six random
// characters, with mode 0700: each request keeps its files apart from every other's, so two that
// run at once never share a file. The prefix must be a plain file name.
[[nodiscard]] Result<std::string> MakePrivateSubfolder(const std::string& folder, std::string_view prefix);

// A new folder of this user's alone (0700) named `name` followed by "." and six random characters,
// made in the folder that holds `name`: nobody can have made it first, whatever already stands at
// `name` itself. That folder must be a real folder that only this user or root can change, or a
// sticky one (as /tmp is) in which nobody else may move or remove what is not theirs.
[[nodiscard]] Result<std::string> MakeFreshPrivateFolder(const std::string& name);

// True for one path component of letters, digits, '.', '_' and '-' that is not "." or "..".
[[nodiscard]] bool IsPlainFileName(std::string_view name);

}  // namespace voq::corvane::pkg::share::utils
