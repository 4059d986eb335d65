#pragma once
// Spawn attributes for the programs the agent starts: a child inherits the signal mask and the
// ignored signals of the thread that spawns it across exec, and the daemon blocks its stop
// signals in every thread (they are taken synchronously by its main thread). A child must start
// with an empty mask and default dispositions, or it could not be stopped by SIGTERM.
#include <signal.h>
#include <spawn.h>

namespace voq::internal::base {

class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes_, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  [[nodiscard]] posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
};

}  // namespace voq::internal::base
