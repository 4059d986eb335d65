#pragma once
// The files that the VPN prepares: the sample profile, the two hook scripts that openvpn runs when
// the tunnel comes up and goes down, and the log rotation rule.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace voq::pkg::voq::openvpn {

// The sample profile, 516 bytes, with empty key blocks.
[[nodiscard]] std::string_view SampleProfile();
// Report the tunnel's state through the agent's `report` command.
[[nodiscard]] std::string_view UpScript();
[[nodiscard]] std::string_view DownScript();
// The logrotate rule for the log file.
[[nodiscard]] std::string RotationRule(std::string_view log_file);

// When the path does not exist: its folder is made with its parents and the content written. In
// every case the file then gets `mode`, through a handle of its own: a link at the path is an error,
// never followed.
[[nodiscard]] Result<> createFileIfNotFound(const std::string& path, std::string_view content, mode_t mode);

// Makes the folder with its parents; the folder itself gets `mode`, also when it existed.
[[nodiscard]] Result<> MakeFolder(const std::string& path, mode_t mode);

// Gives the path to root (user and group 0) when the process runs as root; other users cannot
// give files away and leave them as they are.
[[nodiscard]] Result<> OwnByRoot(const std::string& path);

}  // namespace voq::pkg::voq::openvpn
