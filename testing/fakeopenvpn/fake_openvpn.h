#pragma once
// The fake openvpn and logrotate programs, copied into a folder of the test's own, with their
// control files (see the scripts beside this file).
#include <string>
#include <vector>

namespace voq::testing::fakeopenvpn {

// The daemon's keeper of openvpn (cmd/vpnkeeper), as this build made it.
[[nodiscard]] std::string KeeperProgram();

class FakePrograms {
 public:
  // Copies both scripts into the folder (made when missing).
  explicit FakePrograms(std::string folder);

  [[nodiscard]] std::string openvpn() const { return folder_ + "/openvpn"; }
  [[nodiscard]] std::string logrotate() const { return folder_ + "/logrotate"; }

  // How later runs of openvpn end: with this exit status, or running until killed.
  void set_exit(int status) const;
  void set_wait() const;
  // Ending on SIGTERM with status 0 (at the first, or only at the second), or only on SIGKILL.
  void set_term() const;
  void set_term_twice() const;
  void set_ignore_term() const;
  // Each run waits until release_gate lets it end with status 0.
  void set_gate() const;
  // Lets the run that waits at the gate end; false while none waits there.
  [[nodiscard]] bool release_gate() const;
  void set_logrotate_exit(int status) const;
  // Lines that later runs of openvpn append to their log (the --log-append file).
  void set_log(const std::string& lines) const;

  // The arguments of every openvpn run so far (not --version), in order.
  [[nodiscard]] std::vector<std::vector<std::string>> calls() const;
  // What each openvpn run was given with --config, in order.
  [[nodiscard]] std::vector<std::string> configs() const;
  // SIGTERMs received by runs that record them (set_term, set_term_twice).
  [[nodiscard]] int terms() const;
  // The argument lines of every logrotate run so far.
  [[nodiscard]] std::vector<std::string> logrotate_calls() const;

 private:
  std::string folder_;
};

}  // namespace voq::testing::fakeopenvpn
