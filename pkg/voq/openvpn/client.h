#pragma once
// One started openvpn: a runner task that starts the process, waits for it and, when it ends
// cleanly, runs it again after a pause, at most six more times. Any other end is final and its
// error stays with the client.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/errors/error.h"
#include "internal/task/context.h"
#include "internal/task/wait_group.h"

namespace voq::pkg::voq::openvpn {

class OvpnClient {
 public:
  explicit OvpnClient(std::chrono::milliseconds rerun_pause) : rerun_pause_(rerun_pause) {}
  // Stops the runner.
  ~OvpnClient();
  OvpnClient(const OvpnClient&) = delete;
  OvpnClient& operator=(const OvpnClient&) = delete;

  // Starts the runner task under a child of `context` and returns at once. Call once.
  void Start(const internal::task::ContextPtr& context, std::string program, std::vector<std::string> args);
  // Ends the runner's context (which kills a running process, and cuts a pause short) and waits
  // until the runner has ended.
  void Stop();

  // The last start or wait error; none while the process runs or after a clean exit.
  [[nodiscard]] std::optional<Error> err() const;
  // Processes started so far.
  [[nodiscard]] int runs() const;
  // True once the runner has ended: its last process has exited and no rerun follows.
  [[nodiscard]] bool ended() const;

 private:
  void Run(std::string program, std::vector<std::string> args);
  void SetErr(std::optional<Error> error);

  const std::chrono::milliseconds rerun_pause_;
  internal::task::WaitGroup wg_;
  internal::task::ContextPtr ctx_;
  std::thread runner_;
  mutable std::mutex mutex_;
  std::optional<Error> err_;
  int runs_ = 0;
  bool ended_ = false;
};

}  // namespace voq::pkg::voq::openvpn
