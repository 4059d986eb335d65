#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <iostream>

#include "cmd/voqclientd/banner.h"
#include "cmd/voqclientd/commands.h"
#include "cmd/voqclientd/plugins.h"
#include "internal/plainlog/plainlog.h"
#include "pkg/remote/worker.h"

namespace voq::cmd {
namespace {

// The stop signals are blocked in every thread (a thread inherits the mask of the thread that
// starts it) and taken synchronously by the main thread: no handler runs on whichever thread the
// kernel picks, and a thread that is busy in a library cannot hold the stop up. Programs the
// daemon starts get an empty mask back through their spawn attributes.
sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

void BlockStopSignals() {
  const sigset_t signals = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void WaitForStopSignal() {
  const sigset_t signals = StopSignals();
  int signal = 0;
  while (::sigwait(&signals, &signal) != 0) {
  }
  // Later stop signals stay pending and are never taken: the stop runs to its end.
}

}  // namespace

int RunDaemon() {
  BlockStopSignals();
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
