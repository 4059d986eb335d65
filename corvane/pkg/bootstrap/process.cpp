/*
 * Keeps one child program alive: a supervisor thread starts it, waits for its end, pauses and
 * starts it again until the context is cancelled. run launches that thread and, given a ready
 * path, blocks until the file appears; stop cancels, signals the child and joins. lock_ orders a
 * start against a stop, while child_mutex_ guards the process id, which is 0 when there is nothing
 * to signal.
 */
#include "corvane/pkg/bootstrap/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "corvane/internal/file/file.h"
#include "corvane/pkg/bootstrap/command.h"
#include "internal/gofmt/gofmt.h"

namespace voq::corvane::pkg::bootstrap {

namespace task = voq::internal::task;

Process::Process(std::string name, std::string readyFd, std::vector<std::string> cmds, const task::ContextPtr& parent,
                 orvanta::Entry log)
    : name_(std::move(name)),
      readyFd_(std::move(readyFd)),
      cmds_(std::move(cmds)),
      ctx_(task::Context::WithCancel(parent)),
      log_(std::move(log)) {}

Process::~Process() {
  stop();
}

bool Process::ready() {
  std::lock_guard lock(lock_);
  return ready_;
}

void Process::run() {
  if (!readyFd_.empty()) {
    // A file left by an earlier run would end the wait below at once.
    std::error_code error;
    std::filesystem::remove_all(readyFd_, error);
  }
  // Cancelling the context kills whatever child runs at that moment.
  kill_hook_ = ctx_->on_cancel([this] { killChild(SIGKILL); });
  // Counted before the thread exists, so a stop cannot find the count at zero too early.
  wg_.add();
  supervisor_ = std::jthread([this] {
    supervise();
    wg_.done();
  });
  if (readyFd_.empty()) return;
  // A stop, or the end of the bootstrap, ends the wait as well: nothing else would.
  while (!internal::file::FileExists(readyFd_)) {
    if (ctx_->wait_for(std::chrono::milliseconds(50))) return;
    if (internal::file::FileExists(readyFd_)) return;
    log_.Debug("wait service ready, ready path:" + readyFd_);
  }
}

void Process::killChild(int signal) {
  std::lock_guard lock(child_mutex_);
  if (child_ > 0) ::kill(child_, signal);
}

bool Process::startChild() {
  // stop takes the same lock, so it comes either before the check or after the child is recorded.
  std::lock_guard lock(lock_);
  if (ctx_->done()) {
    ready_ = false;
    return false;
  }
  auto pid = StartProgram(cmds_);
  if (!pid) {
    log_.Errorf("failed to start process:%v, err:%s", cmds_, pid.error().message());
    ready_ = false;
    return false;
  }
  {
    std::lock_guard child(child_mutex_);
    child_ = *pid;
  }
  // A cancel between the check above and the start found no child to kill.
  if (ctx_->done()) killChild(SIGKILL);
  ready_ = true;
  return true;
}

void Process::supervise() {
  while (!ctx_->done()) {
    log_.Info("starting");
    // A failed start ends supervision for good; only a child that did run is started again,
    // whatever its exit code.
    if (!startChild()) return;
    log_.Info("started");
    pid_t pid = 0;
    {
      std::lock_guard lock(child_mutex_);
      pid = child_;
    }
    // Wait without reaping first, so that no signal can reach a reused process id.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(child_mutex_);
      child_ = 0;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    log_.Info(::voq::internal::gofmt::Sprintf("stopped, code:%d", ExitCode(status)));
    // A cancel cuts the pause short, and the loop then ends.
    ctx_->wait_for(restart_pause_);
  }
}

void Process::stop() {
  {
    std::lock_guard lock(lock_);
    if (stopped_) return;
    stopped_ = true;
    log_.Info(::voq::internal::gofmt::Sprintf("exiting, process ready:%v", ready_));
    ctx_->cancel();
    if (ready_) killChild(SIGQUIT);
  }
  // Waits with lock_ released, because the supervisor may still need it in startChild.
  wg_.wait();
  if (supervisor_.joinable()) supervisor_.join();
  kill_hook_ = {};
  log_.Info("exited");
}

}  // namespace voq::corvane::pkg::bootstrap
