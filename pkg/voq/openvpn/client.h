#pragma once
// One started openvpn: a runner task that starts the process, waits for it and, when it ends
// cleanly, runs it again after a pause, at most six more times. Any other end is final and its
// error stays with the client. openvpn ends with the daemon: it gets SIGTERM when the daemon dies,
// however it dies, so that it removes its routes as a switch-off has it do. A keeper between the
// two carries that end also to an openvpn that gave up root's credentials (a profile's `user`).
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/errors/error.h"
#include "internal/task/context.h"
#include "internal/task/wait_group.h"
#include "pkg/voq/openvpn/process.h"

namespace voq::pkg::voq::openvpn {

class OvpnClient {
 public:
  // Told, on the runner's task, the error of an end that no Stop asked for and that is final.
  using Failed = std::function<void(const Error&)>;

  // keeper: the program that runs between this process and openvpn (see ProcessOptions::keeper);
  // empty for none.
  OvpnClient(std::chrono::milliseconds rerun_pause, std::chrono::milliseconds stop_grace, Failed failed = {},
             std::string keeper = {})
      : rerun_pause_(rerun_pause), stop_grace_(stop_grace), failed_(std::move(failed)), keeper_(std::move(keeper)) {}
  // Stops the runner.
  ~OvpnClient();
  OvpnClient(const OvpnClient&) = delete;
  OvpnClient& operator=(const OvpnClient&) = delete;

  // Starts the runner task under a child of `context` and returns at once. Call once.
  void Start(const internal::task::ContextPtr& context, std::string program, std::vector<std::string> args);
  // Ends the runner: no further run, and a running openvpn is asked to end (SIGTERM, and again every
  // second) so that it removes its routes and runs its down hook; what still runs after the stop
  // grace is killed. Returns once the runner has ended: true when openvpn ended by itself (or none
  // ran), false when it was killed.
  bool Stop();

  // The last start or wait error; none while the process runs or after a clean exit.
  [[nodiscard]] std::optional<Error> err() const;
  // Processes started so far.
  [[nodiscard]] int runs() const;
  // True once the runner has ended: its last process has exited and no rerun follows.
  [[nodiscard]] bool ended() const;
  // True from Start until the runner has waited its process out, and again from each rerun's start:
  // openvpn runs, or is about to. Cleared together with the error of the end that cleared it.
  [[nodiscard]] bool live() const;

 private:
  void Run(std::string program, std::vector<std::string> args);
  void SetErr(std::optional<Error> error);

  const std::chrono::milliseconds rerun_pause_;
  const std::chrono::milliseconds stop_grace_;
  const Failed failed_;
  const std::string keeper_;
  internal::task::WaitGroup wg_;
  // Ending it kills the running process.
  internal::task::ContextPtr ctx_;
  // Ends with Stop: no rerun follows, and a pause ends at once.
  internal::task::ContextPtr stop_;
  std::thread runner_;
  mutable std::mutex mutex_;
  std::optional<Error> err_;
  int runs_ = 0;
  bool ended_ = false;
  bool live_ = false;
  bool stopping_ = false;
  // The running process, while the runner waits for it.
  ChildProcess* current_ = nullptr;
};

}  // namespace voq::pkg::voq::openvpn
