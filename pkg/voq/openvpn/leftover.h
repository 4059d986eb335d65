#pragma once
// An openvpn that an earlier run of the daemon left running: the daemon was killed, or crashed,
// before it could stop it (an openvpn started since ends with the daemon, but one of an older
// version, or one still running its down hook, may be there). It holds its routes and its tunnel,
// and a new one would run beside it. It is known by the pid file that openvpn writes and by what it
// runs on (openvpn, on the daemon's profile copy), never by its name alone, and it ends the way a
// switch-off ends openvpn: SIGTERM, so that it removes its routes.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace voq::pkg::voq::openvpn {

struct LeftoverEnd {
  pid_t pid = 0;
  // It did not end within the grace of SIGTERM and was killed: its routes may stay.
  bool killed = false;
};

// When the pid file names a live openvpn whose configuration is `config`: asks it to end (SIGTERM,
// again every second), kills it after `grace`, waits for its end and removes the pid file. None when
// there is no such process (the pid file is then left as it is).
[[nodiscard]] std::optional<LeftoverEnd> EndLeftOpenvpn(const std::string& pid_file, const std::string& config,
                                                        std::chrono::milliseconds grace);

}  // namespace voq::pkg::voq::openvpn
