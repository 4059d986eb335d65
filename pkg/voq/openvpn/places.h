#pragma once
// The fixed places and periods of the VPN. Production keeps the values as written; tests build a
// manager over temporary folders, fake programs and short periods.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace voq::pkg::voq::openvpn {

// The file of that name in the folder of this process's own program; the name alone (looked up on
// PATH) when that folder cannot be read.
[[nodiscard]] std::string BesideSelf(std::string_view name);

struct Places {
  // Programs, looked up on PATH unless they hold a slash.
  std::string openvpn_program = "openvpn";
  std::string logrotate_program = "logrotate";
  // The root process that runs between the daemon and openvpn and ends openvpn when the daemon
  // dies (cmd/vpnkeeper), installed beside the daemon.
  std::string keeper_program = BesideSelf("voqclientd-vpnkeeper");

  std::string pid_file = "/var/run/openvpn/qz-ovpn.pid";
  std::string log_folder = "/var/log/openvpn";
  std::string log_file = "/var/log/openvpn/openvpn.log";
  std::string logrotate_rule = "/etc/logrotate.d/openvpn";
  // openvpn makes its management socket readable and writable by everybody, and runs as root on
  // the copy of the checked profile ("profile.ovpn") beside it, finding both by their paths: they
  // live in a folder that only root can enter and whose whole path only root can change (see
  // root_folder.h), never in a folder such as /tmp, or one that a group may write, where another
  // writer could plant or swap one.
  std::string management_socket = "/run/openvpn/voqclient/management.sock";
  // Where earlier versions kept the profile copy that their openvpn ran on.
  std::vector<std::string> earlier_profile_copies = {"/run/ovx/voqclient/openvpn/profile.ovpn"};
  // The platform's device database on its application API.
  std::string device_db_url = "http://127.0.0.1:59000/api/v1/devicedb";

  // Pause before a cleanly ended openvpn runs again.
  std::chrono::milliseconds rerun_pause = std::chrono::seconds(5);
  // What a stop gives openvpn between its SIGTERM and a SIGKILL, to remove its routes and run its
  // down hook; the daemon's own stop (10 s) has room for it.
  std::chrono::milliseconds stop_grace = std::chrono::seconds(5);
  // Period of the settings event stream.
  std::chrono::milliseconds event_period = std::chrono::seconds(10);
  std::chrono::milliseconds rotate_period = std::chrono::hours(1);
  std::chrono::milliseconds version_limit = std::chrono::seconds(5);
  // Wait between a status report and the save it leads to.
  std::chrono::milliseconds status_save_delay = std::chrono::seconds(1);
  // Wait between asking the management socket for the state and reading the answer.
  std::chrono::milliseconds management_answer_delay = std::chrono::milliseconds(500);
  // Bound of the connection to the management socket and of each read and write on it.
  std::chrono::milliseconds management_io_limit = std::chrono::seconds(3);
};

}  // namespace voq::pkg::voq::openvpn
