#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "cmd/voqclientd/banner.h"
#include "cmd/voqclientd/commands.h"
#include "cmd/voqclientd/plugins.h"
#include "internal/plainlog/plainlog.h"
#include "pkg/remote/worker.h"

namespace voq::cmd {
namespace {

// The stop signal arrives on a pipe: the handler only writes a byte, everything else runs on the
// main thread.
int g_signal_pipe[2] = {-1, -1};

void OnStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] auto written = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

void WaitForStopSignal() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action{};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  int flags = ::fcntl(g_signal_pipe[0], F_GETFL);
  ::fcntl(g_signal_pipe[0], F_SETFL, flags & ~O_NONBLOCK);
  char byte = 0;
  while (::read(g_signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  // Later signals still reach the handler and are ignored: the stop runs to its end.
}

}  // namespace

int RunDaemon() {
  std::cout << Banner("", RFC3339Now()) << std::flush;
  internal::plainlog::SetOutput(stdout, false);

  auto worker = pkg::remote::Worker::Manager();
  RegisterUnits(*worker);
  worker->Start("/tmp/.ovx_module_voqclient.ready");

  WaitForStopSignal();
  worker->Stop();
  return 0;
}

}  // namespace voq::cmd
