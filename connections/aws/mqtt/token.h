#pragma once
// The outcome of one MQTT operation (connect, publish, subscribe, unsubscribe), completed by the
// client's network thread and waited for by anyone holding a copy.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/errors/error.h"

namespace voq::connections::aws::mqtt {

class Token {
 public:
  // A token that is already complete: with an error, or successful when error is empty.
  static Token Completed(std::optional<Error> error, int message_id = 0);

  // Blocks until the operation is complete.
  void Wait() const;
  // Blocks at most bound; true when the operation is complete.
  bool WaitTimeout(std::chrono::milliseconds bound) const;
  [[nodiscard]] bool Done() const;
  // The failure of a complete operation; none while pending or after success.
  [[nodiscard]] std::optional<Error> error() const;
  // Waits at most bound: success only when the operation completed without error in time. An
  // operation still pending at the bound is a failure ("... timed out after 5s").
  [[nodiscard]] Result<void> Await(std::chrono::milliseconds bound) const;
  // The MQTT packet id of a publish, subscribe or unsubscribe (0 for a connect or before it is sent).
  [[nodiscard]] int MessageID() const;
  // Runs callback once the operation is complete, with its failure (none after success): at once
  // on this task when it already is, else on the task that completes it (the client's network
  // task), which it must not hold up.
  void OnComplete(std::function<void(const std::optional<Error>&)> callback) const;

 private:
  friend class Client;
  struct State {
    mutable std::mutex mutex;
    mutable std::condition_variable done_cv;
    bool done = false;
    std::optional<Error> error;
    int message_id = 0;
    const char* operation = "operation";
    std::vector<std::function<void(const std::optional<Error>&)>> on_complete;
  };

  explicit Token(const char* operation);
  // Completes the token once; later calls are ignored.
  void Complete(std::optional<Error> error) const;
  void SetMessageID(int message_id) const;

  std::shared_ptr<State> state_;
};

}  // namespace voq::connections::aws::mqtt
