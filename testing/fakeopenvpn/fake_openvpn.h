#pragma once
// The fake openvpn and logrotate programs, copied into a folder of the test's own, with their
// control files (see the scripts beside this file).
#include <string>
#include <vector>

namespace voq::testing::fakeopenvpn {

class FakePrograms {
 public:
  // Copies both scripts into the folder (made when missing).
  explicit FakePrograms(std::string folder);

  [[nodiscard]] std::string openvpn() const { return folder_ + "/openvpn"; }
  [[nodiscard]] std::string logrotate() const { return folder_ + "/logrotate"; }

  // How later runs of openvpn end: with this exit status, or running until killed.
  void set_exit(int status) const;
  void set_wait() const;
  void set_logrotate_exit(int status) const;

  // The arguments of every openvpn run so far (not --version), in order.
  [[nodiscard]] std::vector<std::vector<std::string>> calls() const;
  // The argument lines of every logrotate run so far.
  [[nodiscard]] std::vector<std::string> logrotate_calls() const;

 private:
  std::string folder_;
};

}  // namespace voq::testing::fakeopenvpn
