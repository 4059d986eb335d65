#pragma once
// A counter of running work that can be waited on until it drops to zero.
#include <condition_variable>
#include <mutex>

#include "internal/task/context.h"

namespace voq::internal::task {

class WaitGroup {
 public:
  void add(int delta = 1) {
    std::lock_guard lock(mutex_);
    count_ += delta;
    if (count_ <= 0) {
      count_ = 0;
      cv_.notify_all();
    }
  }
  void done() { add(-1); }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return count_ == 0; });
  }
  // True when the count reached zero before the context ended.
  bool wait(const ContextPtr& context) {
    auto hook = context->wake_on_cancel(mutex_, cv_);
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return count_ == 0 || context->done(); });
    return count_ == 0;
  }
  [[nodiscard]] int count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace voq::internal::task
