#pragma once
// What a profile that reaches the device from outside (an upload, the cloud's own profile, a file
// left by an older version) may ask of openvpn. openvpn runs as root, and most of its directives
// name a program, a library or a file of the device, or act at once while the profile is read: a
// profile may hold only the directives a client's tunnel needs, each with arguments that name no
// file of the device (keys and credentials come inline). Every other directive is refused by
// name. The agent's own hooks, log and management socket stay on openvpn's command line.
//
// A profile is a client's: it dials the servers its remote lines name (it has at least one) over
// udp or tcp, and binds nothing: no server protocol, no local address or port (openvpn also runs
// with --nobind, so that no default binds a fixed port either).
//
// The profile is read the way openvpn reads a configuration file (lines of at most 255
// characters, words split with its quoting and escapes, an optional leading "--", inline blocks
// such as <ca>...</ca> whose content is data, and <connection> blocks whose content is directives
// again), so that what is checked is what openvpn will act on.
#include <cstddef>
#include <optional>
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

// A profile file's bytes, read once and only when its size allows, that pass CheckProfile: what
// openvpn is given is these bytes, never the file again.
[[nodiscard]] Result<std::string> ReadCheckedProfile(const std::string& path);

// The network device a profile file opens, read as openvpn and the check read it: the last dev
// line outside blocks (also behind "setenv opt"), and the last dev-type line's type. A name that the
// check refuses as a device's is an error, as is a profile without one ("no dev found in profile").
struct ProfileDeviceLines {
  std::string dev;
  std::optional<std::string> dev_type;
};
[[nodiscard]] Result<ProfileDeviceLines> ProfileDevice(const std::string& path);

}  // namespace voq::pkg::voq::openvpn
