#pragma once
// What a profile that reaches the device from outside (an upload, the cloud's own profile, a file
// left by an older version) may ask of openvpn. openvpn runs as root, and most of its directives
// name a program, a library or a file of the device, or act at once while the profile is read: a
// profile may hold only the directives a client's tunnel needs, each with arguments that name no
// file of the device (keys and credentials come inline). Every other directive is refused by
// name. The agent's own hooks, log and management socket stay on openvpn's command line.
//
// The profile is read the way openvpn reads a configuration file (lines of at most 255
// characters, words split with its quoting and escapes, an optional leading "--", inline blocks
// such as <ca>...</ca> whose content is data, and <connection> blocks whose content is directives
// again), so that what is checked is what openvpn will act on.
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace voq::pkg::voq::openvpn {

// A profile larger than this is no profile: it is refused before it is read.
inline constexpr std::size_t kMaxProfileSize = std::size_t{1} << 20;

// The size test of CheckProfile alone, for a profile not yet read.
[[nodiscard]] Result<> CheckProfileSize(std::size_t size);

// No error when openvpn would only build the tunnel the profile describes; otherwise a text that
// names the directive and its line.
[[nodiscard]] Result<> CheckProfile(std::string_view text);

// CheckProfile of a profile file, read only when its size allows.
[[nodiscard]] Result<> CheckProfileFile(const std::string& path);

}  // namespace voq::pkg::voq::openvpn
