#pragma once
// A supervised child process of a bootstrap phase: started, marked ready once it has created its
// ready file, started again a pause after each exit, and killed when stopped.
#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/pkg/orvanta/logger.h"
#include "internal/task/context.h"
#include "internal/task/wait_group.h"

namespace voq::corvane::pkg::bootstrap {

class Process {
 public:
  static constexpr std::chrono::seconds kRestartPause{10};

  // `cmds` is the program and its arguments (never empty); `readyFd` the file the child creates
  // once it is ready, empty for none. Ending `parent` ends the process as a stop does.
  Process(std::string name, std::string readyFd, std::vector<std::string> cmds,
          const voq::internal::task::ContextPtr& parent, orvanta::Entry log);
  // Stops the process if it still runs.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts the supervisor, then waits for the ready file (when there is one) until it exists or
  // the process is stopped. Call once.
  void run();
  // Kills the child and waits for the supervisor to end.
  void stop();

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] bool ready();
  // How long the supervisor waits before starting a child that exited (tests shorten it).
  void SetRestartPause(std::chrono::milliseconds pause) { restart_pause_ = pause; }

 private:
  void supervise();
  // Starts the child under `lock_`; false when it must not be tried again.
  bool startChild();
  void killChild(int signal);

  std::string name_;
  std::string readyFd_;
  std::vector<std::string> cmds_;
  bool ready_ = false;
  voq::internal::task::WaitGroup wg_;
  std::mutex lock_;
  voq::internal::task::ContextPtr ctx_;
  orvanta::Entry log_;
  std::chrono::milliseconds restart_pause_ = kRestartPause;

  // The running child; 0 once it has ended (from then on its id may belong to another process, so
  // nothing may signal it).
  std::mutex child_mutex_;
  pid_t child_ = 0;
  voq::internal::task::Context::Hook kill_hook_;
  std::jthread supervisor_;
  bool stopped_ = false;
};

}  // namespace voq::corvane::pkg::bootstrap
