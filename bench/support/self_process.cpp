/*
 * Starts the running binary again as a child joined to the parent by two pipes, one for each
 * direction. Closing the input pipe is the request to stop: the child sees end of file in
 * WaitForParentToClose, and the parent then reaps it in Finish or in the destructor. Output is
 * gathered in buffered_ and handed out a line at a time.
 */
#include "bench/support/self_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

namespace voq::bench::support {
namespace {

// Gives the exit status, -1 for a child that was killed or cannot be waited for, and -2 for one
// still running, which only WNOHANG can report.
int Reap(pid_t pid, int options) {
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(pid, &status, options)) < 0 && errno == EINTR) {
  }
  if (done <= 0) return done == 0 ? -2 : -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

SelfProcess::SelfProcess(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"/proc/self/exe"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of all, which must not change from here until execv.
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // If the parent died before prctl took effect, no signal would ever come; the changed parent
    // id reveals that case.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    // The copies made by dup2 survive execv while the close-on-exec originals do not. Otherwise
    // the child would hold the writing end of its own input and never see it end.
    if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (pid_ < 0) {
    close(in[1]);
    close(out[0]);
    throw std::runtime_error("fork failed");
  }
  input_ = in[1];
  output_ = out[0];
}

SelfProcess::~SelfProcess() {
  if (input_ >= 0) close(input_);
  input_ = -1;
  if (!reaped_) {
    // Up to 100 waits of 20 ms give the child about two seconds to end by itself.
    for (int tries = 0; tries < 100 && Reap(pid_, WNOHANG) == -2; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    Reap(pid_, 0);
  }
  if (output_ >= 0) close(output_);
}

std::optional<std::string> SelfProcess::ReadLine() {
  for (;;) {
    if (const auto end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    char chunk[4096];
    const ssize_t got = read(output_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (buffered_.empty()) return std::nullopt;
      // A last line without a line feed is still returned; the next call then finds the buffer
      // empty and gives none.
      return std::exchange(buffered_, std::string());
    }
    buffered_.append(chunk, static_cast<std::size_t>(got));
  }
}

int SelfProcess::Finish() {
  if (input_ >= 0) close(input_);
  input_ = -1;
  if (!reaped_) {
    // Waits without a limit, so lengthy output should be read first: a child blocked on a full
    // pipe cannot exit. Later calls return the stored status.
    status_ = Reap(pid_, 0);
    reaped_ = true;
  }
  return status_;
}

void WaitForParentToClose() {
  char byte = 0;
  for (;;) {
    const ssize_t got = read(0, &byte, 1);
    if (got == 0 || (got < 0 && errno != EINTR)) return;
  }
}

}  // namespace voq::bench::support
