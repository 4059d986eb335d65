#pragma once
// A connection id names the plugins' per-connection files (<id>.json, <id>.db): it must be one
// path component, or a header or a stored record could make a plugin write or remove elsewhere,
// and it must read back as itself, since the plugins take a file's id from its name.
#include <cstddef>
#include <string_view>

namespace voq::internal::util {

// The longest connection id: its files' names, temporary ones included, stay far below a file
// system's 255 bytes.
inline constexpr std::size_t kMaxConnectionIDBytes = 128;

// True for a text of [A-Za-z0-9._-] of at most kMaxConnectionIDBytes that begins with a letter or a
// digit (no hidden file, no "." or "..") and holds no ".json" (the folder walks take a file's id as
// its name up to the first ".json": ".json" would be written as ".json.json" and read back as "").
[[nodiscard]] bool ValidConnectionID(std::string_view id);

}  // namespace voq::internal::util
