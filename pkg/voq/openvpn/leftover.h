#pragma once
// An openvpn that an earlier run of the daemon left running: the daemon was killed, or crashed,
// before it could stop it (an openvpn started since ends with the daemon, but one of an older
// version, or one still running its down hook, may be there). It holds its routes and its tunnel,
// and a new one would run beside it. It is known by the pid file that openvpn writes, by what it
// runs on (openvpn, on the daemon's profile copy or on what an earlier version ran it on) and by its
// user (root), never by its name alone, and it ends the way a switch-off ends openvpn: SIGTERM, so
// that it removes its routes.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voq::pkg::voq::openvpn {

// What the daemon's openvpn runs on ("--config"), in this version and in earlier ones.
struct LeftoverConfigs {
  // Profile copies: this version's and those of earlier versions.
  std::vector<std::string> copies{};
  // The profile folder: the first versions ran openvpn on a profile of it ("<folder>/<name>").
  std::string profile_folder{};

  [[nodiscard]] bool Matches(std::string_view config) const;
};

struct LeftoverEnd {
  pid_t pid = 0;
  // What it ran on.
  std::string config{};
  // It did not end within the grace of SIGTERM and was killed: its routes may stay.
  bool killed = false;
  // It runs as another user than root (the daemon's own), and was left alone: another user may run
  // what it likes under any name and any pid that the pid file once held.
  std::optional<uid_t> other_user{};
};

// When the pid file names a live openvpn that runs on one of `configs`: when it is root's (the
// daemon's user's, real and effective), asks it to
// end (SIGTERM, again every second), kills it after `grace`, waits for its end and removes the pid
// file. None when there is no such process (the pid file is then left as it is).
[[nodiscard]] std::optional<LeftoverEnd> EndLeftOpenvpn(const std::string& pid_file, const LeftoverConfigs& configs,
                                                        std::chrono::milliseconds grace);

}  // namespace voq::pkg::voq::openvpn
