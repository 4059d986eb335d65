#pragma once
// Whole-file reads and writes for the files of the certificate folder. A write never leaves a
// half-written file behind: the bytes go to a temporary file in the same folder, which is flushed
// to disk and then renamed over the target, so a reader (or a restart after a power cut) sees the
// old content or the new one.
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace voq::pkg::voq::conf {

// The whole file. Errors read like "open /x: no such file or directory".
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// Replaces the file with data; the file ends with exactly `mode`, whatever the process's file-mode
// mask. Errors read like "open /x/voq.json: permission denied".
[[nodiscard]] Result<> WriteFileAtomic(const std::string& path, std::string_view data, std::filesystem::perms mode);

// For content that arrives in pieces (a download): an empty file, mode 0600, in the folder of
// `path`, named after it; the caller fills it and then hands it to CommitTempFile, or removes it.
[[nodiscard]] Result<std::string> CreateTempFile(const std::string& path);
// Flushes the filled temporary file to disk, gives it exactly `mode` and renames it over `path`.
// The temporary file is gone afterwards, also on failure.
[[nodiscard]] Result<> CommitTempFile(const std::string& temp, const std::string& path, std::filesystem::perms mode);

}  // namespace voq::pkg::voq::conf
