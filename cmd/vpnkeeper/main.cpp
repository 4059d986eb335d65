// voqclientd-vpnkeeper: the daemon starts openvpn through it, as root, for openvpn's whole life.
//
//   voqclientd-vpnkeeper GRACE_MS FILE ARGV0 [ARGS...]
//
// openvpn must end with the daemon, however the daemon ends, so that it removes its routes and its
// tunnel. A parent-death signal on openvpn itself does not hold: a profile's `user` and `group`
// make openvpn change its credentials, and the kernel then clears the signal. This process keeps
// root's credentials, holds the parent-death signal that the daemon gave it (SIGTERM) and runs the
// program (execv FILE with ARGV0 ARGS) as its only child, in the process group that the daemon made
// for it:
// - a SIGTERM, SIGINT or SIGHUP asks the program to end with SIGTERM; while the daemon lives it sends
//   each request on as it comes (the daemon paces them and kills the group after its grace);
//   once the daemon is gone (the parent-death signal), this process sends SIGTERM again every
//   second and kills the whole group when GRACE_MS have passed since the first request;
// - when the program ends, this process ends the same way (its exit status, or its signal), so that
//   the daemon sees the program's own end.
// Descriptor 3, when open, is the daemon's start report: it closes when the program runs, or
// carries {1, errno} when it could not be started.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace {

constexpr int kReport = 3;
// Stage 1 of the start report: the program's own start (stage 0 is this process's, by the daemon).
constexpr int kProgramStage = 1;

long long NowMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Ends this process as the program ended.
[[noreturn]] void EndAs(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int number = WTERMSIG(status);
  // The program's core, if any, is its own; this process leaves none.
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(number, &default_action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, number);
  ::kill(::getpid(), number);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + number);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: voqclientd-vpnkeeper GRACE_MS FILE ARGV0 [ARGS...]\n", stderr);
    return 2;
  }
  char* end = nullptr;
  const long long grace = std::strtoll(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || grace < 0) {
    std::fprintf(stderr, "voqclientd-vpnkeeper: bad grace %s\n", argv[1]);
    return 2;
  }

  sigset_t handled;
  sigemptyset(&handled);
  for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&handled, number);
  sigset_t before;
  ::sigprocmask(SIG_BLOCK, &handled, &before);
  // Once this changes, the daemon is gone: the parent-death signal comes after the kernel has
  // given this process its new parent.
  const pid_t daemon = ::getppid();
  const bool reporting = ::fcntl(kReport, F_SETFD, FD_CLOEXEC) == 0;

  const pid_t child = ::fork();
  if (child < 0) {
    const int report[2] = {kProgramStage, errno};
    if (reporting) (void)!::write(kReport, report, sizeof report);
    return 127;
  }
  if (child == 0) {
    // The program also ends when this process goes, for as long as it keeps root's credentials.
    const pid_t keeper = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != keeper) ::_exit(128 + SIGTERM);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::execv(argv[2], argv + 3);
    const int report[2] = {kProgramStage, errno};
    if (reporting) (void)!::write(kReport, report, sizeof report);
    ::_exit(127);
  }
  if (reporting) ::close(kReport);

  bool ending = false;
  long long deadline = 0;
  long long next_term = 0;
  while (true) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) EndAs(status);
    const bool orphaned = ::getppid() != daemon;
    siginfo_t info{};
    int number = 0;
    if (ending && orphaned) {
      const long long now = NowMs();
      if (now >= deadline) {
        // The grace is over: the program, whatever it started, and this process.
        ::kill(0, SIGKILL);
        ::_exit(128 + SIGKILL);
      }
      if (now >= next_term) {
        ::kill(child, SIGTERM);
        next_term = now + 1000;
      }
      const long long wait = (next_term < deadline ? next_term : deadline) - now;
      const timespec timeout{static_cast<time_t>(wait / 1000), static_cast<long>(wait % 1000) * 1000000};
      number = ::sigtimedwait(&handled, &info, &timeout);
    } else if (ending) {
      // The daemon paces the requests; this only looks every second whether it is still there.
      const timespec second{1, 0};
      number = ::sigtimedwait(&handled, &info, &second);
    } else {
      number = ::sigwaitinfo(&handled, &info);
    }
    if (number < 0 || number == SIGCHLD) continue;
    if (!ending) {
      ending = true;
      deadline = NowMs() + grace;
    }
    if (::getppid() == daemon) {
      ::kill(child, SIGTERM);
    } else {
      next_term = 0;  // sends it at once, then paces
    }
  }
}
