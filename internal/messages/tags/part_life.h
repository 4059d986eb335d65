#pragma once
// The life of one reading part of the tag input. Its Start runs in the group's input task and
// makes the part's context; its Stop comes from the group's stop task, possibly before Start got
// that far, so Stop waits a bounded time for the context before cancelling it, and a Start that
// comes after a Stop that gave up does nothing.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/task/context.h"

namespace voq::internal::messages::tags {

class PartLife {
 public:
  // How long Stop waits for Start to have made its context: up to 11 times 1 s.
  static constexpr std::chrono::seconds kStartWait{11};

  // Start begins: the part's new context, or null when the part was stopped already. A non-null
  // result must be followed by End() once Start is over.
  task::ContextPtr Begin();
  void End();
  // Waits up to kStartWait for Begin, cancels the context and waits until End.
  void Stop();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  task::ContextPtr ctx_;
  bool running_ = false;
  bool stopped_ = false;
};

}  // namespace voq::internal::messages::tags
