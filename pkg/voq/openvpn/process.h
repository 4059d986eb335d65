#pragma once
// External programs bound to a context: a child process that is killed when its context ends,
// with its output discarded or collected, and the one-shot command runner of the settings files.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/task/context.h"

namespace voq::pkg::voq::openvpn {

enum class Output {
  Discard,       // standard output and standard error go to /dev/null
  Combined,      // both collected together
  StandardOnly,  // standard output collected, standard error discarded
};

struct ProcessOptions {
  // Looked up on PATH unless it holds a slash.
  std::string program{};
  std::vector<std::string> args{};  // without the program
  Output output = Output::Discard;
  // Ending it kills the process; null for none.
  internal::task::ContextPtr context{};
  // A signal the process gets when the thread that started it ends (the daemon's end included,
  // however it ends); 0 for none. That thread must wait for the process.
  int parent_death_signal = 0;
  // A program that runs between this process and the program, for the program's whole life (see
  // cmd/vpnkeeper): it holds the parent-death signal, which the program itself loses when it
  // changes its credentials, and ends the program within `keeper_grace` once its starter is gone.
  // It runs in a process group of its own with the program, which a kill ends whole; its end is
  // the program's. Empty for none; needs a parent-death signal.
  std::string keeper{};
  std::chrono::milliseconds keeper_grace{};
};

// How a process ended: no error for exit status 0; otherwise "exit status N" or "signal: killed"
// with the exit code (-1 for a signal).
struct ProcessExit {
  std::optional<Error> error{};
  int exit_code = 0;
  std::string output{};
};

class ChildProcess {
 public:
  // Errors: the context's own when it has already ended, `exec: "x": executable file not found in
  // $PATH`, or "fork/exec x: <reason>".
  [[nodiscard]] static Result<std::unique_ptr<ChildProcess>> Start(const ProcessOptions& options);
  // Kills a process that was never waited for and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Collects the output until the process closes it, then waits for the end. Call once.
  ProcessExit Wait();
  // Asks the process to end (SIGTERM), unless it has ended already; any thread may call it.
  void Terminate();
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  ChildProcess(pid_t pid, int output_fd, bool group, const internal::task::ContextPtr& context);
  void Kill();
  void Signal(int number);

  pid_t pid_;
  int output_fd_;
  // The process leads a process group of its own, which a kill ends whole.
  bool group_;
  std::mutex mutex_;
  // Set once the process has ended and before it is reaped: from then on its id may be reused,
  // so nothing may signal it.
  bool ended_ = false;
  bool waited_ = false;
  internal::task::Context::Hook kill_hook_;
};

// Starts and waits for one process.
ProcessExit RunProcess(const ProcessOptions& options);

// Runs a command line split at runs of white space (the first word is the program; no shell, no
// quoting) with both outputs collected, and waits for it. A failure is logged "exec error: %s"
// with the output on the plain log; with `verbose` the line and a non-empty output are logged too,
// under "*prefix*".
struct CmdResult {
  std::optional<Error> error{};
  std::string output{};
  int exit_code = 0;
};
CmdResult DoCmd(std::string_view prefix, std::string_view command_line, bool verbose);

}  // namespace voq::pkg::voq::openvpn
