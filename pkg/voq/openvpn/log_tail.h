#pragma once
// What openvpn last said in its log: the daemon discards openvpn's own output (openvpn writes its
// log to the log file, option errors included), so the reason of an openvpn that ended by itself is
// found there.
#include <cstdint>
#include <string>

namespace voq::pkg::voq::openvpn {

// The log file's size now, where a run's lines begin; 0 when it cannot be read.
[[nodiscard]] std::uint64_t LogSize(const std::string& path);

// The last line after `offset` (from the start when the file has been cut short since, as a
// rotation does) that tells an error: one that holds "error" in any case, other than openvpn's
// closing "Exiting due to fatal error", which follows the line that says what. Only the last 64 KiB
// are read; empty when there is no such line.
[[nodiscard]] std::string LastErrorLine(const std::string& path, std::uint64_t offset);

}  // namespace voq::pkg::voq::openvpn
