#pragma once
// Where the daemon's jq programs run: a small pool of helper processes (the program's own binary
// re-executed, see helper.h), started when first needed and reused. Each run has a time budget on
// the daemon's clock and ends with its caller's context; the helper's memory is capped by the
// kernel. A run that overruns, or a program that crashes libjq, costs that run and that helper
// only: the helper is killed (SIGKILL) and reaped, and the next run starts a new one.
//
// Why a process and not a thread with a step counter: libjq 1.6 has no step limit, no way to stop
// jq_next from outside, and aborts the process when an allocation fails (and some programs, such
// as `.[1e9] = 1`, crash it outright). Only a process boundary keeps those away from the daemon.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/jq/engine.h"
#include "internal/jq/wire.h"
#include "internal/task/context.h"

namespace voq::internal::jq {

// Codes of the errors of a run that the program's own flow did not give: what ended it from
// outside. A program's jq errors, compile errors and bad input carry no code.
enum ErrorCode : int {
  kCanceled = 1,            // the caller's context ended
  kTimeBudget = 2,          // the run passed its time budget
  kMemoryBudget = 3,        // the helper's memory cap was reached
  kOutputBudget = 4,        // the input or the output passed its bound
  kHelperCrashed = 5,       // the helper ended while it ran the program (a signal, an abort)
  kHelperUnavailable = 6,   // no helper could be started or spoken to
  kHelpersBusy = 7,         // every helper was busy and the runner's queue was full
};

// True for an error that ended a run from outside the program (ErrorCode).
[[nodiscard]] inline bool Overran(const Error& error) {
  return error.code() != 0;
}

struct Limits {
  // Wall time of one run, from the request's sending to its reply.
  std::chrono::milliseconds Time{2000};
  // Added for a request whose program the helper has not compiled yet: libjq 1.6 compiles its
  // whole builtin library with each program (tens of milliseconds, much more on a loaded device).
  std::chrono::milliseconds Compile{10000};
  // Memory a helper may take beyond what it holds when it has started.
  std::size_t Memory = std::size_t{128} << 20;
  // Bytes of one input, and of one output with its error text.
  std::size_t Input = std::size_t{64} << 20;
  std::size_t Output = std::size_t{16} << 20;
  // Compiled programs kept by each helper.
  std::size_t Programs = 32;
  // Helpers running at most at once; runs beyond wait for one.
  std::size_t Helpers = 2;
  // Runs that may wait for a helper at once; one more fails at once with kHelpersBusy.
  std::size_t Waiting = std::numeric_limits<std::size_t>::max();
  // How long a new helper may take to be ready: the bound is for a helper that hangs. A sanitized
  // build's helper maps and relocates a binary ten times the size and is ready about ten times
  // later (half a second on an idle machine); on a loaded one that went past ten seconds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::chrono::milliseconds Startup{60000};
#else
  std::chrono::milliseconds Startup{10000};
#endif
};

class Runner {
 public:
  explicit Runner(Limits limits = {});
  // Ends the helpers. No run may be in progress.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // The daemon's runner, made on first use and never destroyed: threads that still run programs
  // while the process exits keep a valid runner, and its helpers end when their socket closes.
  static Runner& Default();

  // Sends one request to a helper and returns its result; see ErrorCode for the ways a run can end
  // that are not the program's. A request that never reached a live helper (one that had died
  // while idle) is sent once more, to a fresh one.
  [[nodiscard]] Output Run(const wire::Request& request, const task::ContextPtr& context);

  [[nodiscard]] const Limits& limits() const { return limits_; }
  // Helpers started since the runner was made (a restart counts).
  [[nodiscard]] std::size_t Started() const;
  // Runs that hold a helper now, and runs that wait for one.
  [[nodiscard]] std::size_t Running() const;
  [[nodiscard]] std::size_t Waiting() const;
  // The process ids of the helpers that wait for a run.
  [[nodiscard]] std::vector<pid_t> IdleHelpers() const;

 private:
  class Process;
  class Lease;
  Result<std::unique_ptr<Process>> acquire(const task::ContextPtr& context);
  // Never throws: a helper goes back only when it is alive, else its place is freed.
  void release(std::unique_ptr<Process> process) noexcept;

  const Limits limits_;
  mutable std::mutex mutex_;
  std::condition_variable available_;
  // Room for every helper is reserved up front, so that putting one back cannot fail.
  std::vector<std::unique_ptr<Process>> idle_;
  std::size_t live_ = 0;
  std::size_t started_ = 0;
  std::size_t running_ = 0;
  std::size_t waiting_ = 0;
};

}  // namespace voq::internal::jq
