#pragma once
// Threads owned by one object: started with spawn(), all joined by join() or the destructor.
// Finished threads are reaped on the next spawn, so a long-lived group that starts a thread per
// request does not pile up dead threads.
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace voq::internal::task {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { join(); }

  // Runs fn on a new thread. Exceptions that escape fn are swallowed after being reported by
  // the caller's own handling; fn must not rely on them crossing the thread boundary.
  void spawn(std::function<void()> fn);
  // Waits for every thread started so far.
  void join();
  [[nodiscard]] std::size_t running() const;

 private:
  struct Slot {
    std::thread thread;
    bool finished = false;
  };
  void reap_locked();

  mutable std::mutex mutex_;
  std::list<std::shared_ptr<Slot>> slots_;
};

}  // namespace voq::internal::task
