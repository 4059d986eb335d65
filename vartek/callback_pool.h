#pragma once
// A small bounded pool for tag-change callbacks. The bus can report changes far faster than user
// callbacks finish; a thread per change would let a burst start any number of threads, so
// changes wait in a bounded queue for one of a few workers instead. Workers start on demand, so
// a client that never receives changes costs no threads.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace voq::vartek {

class CallbackPool {
 public:
  CallbackPool(std::size_t max_workers, std::size_t capacity);
  CallbackPool(const CallbackPool&) = delete;
  CallbackPool& operator=(const CallbackPool&) = delete;
  // Runs what is queued, then joins the workers. Must not run on one of the pool's own workers.
  ~CallbackPool();

  // Queues a job, waiting while the queue is full (the bus's thread slows down rather than a
  // change being lost); false once the pool is closed, and the job is dropped.
  bool Submit(std::function<void()> job);
  // Refuses further jobs and wakes submitters that wait for room; queued jobs still run.
  void Close();
  // Closes, waits until the queue is empty and joins every worker except the calling thread.
  void Join();
  // Closes, drops the jobs that have not started and joins every worker except the calling thread:
  // once it returns, no job runs any more (but the caller's own, when a job calls it).
  void Stop();

  // Waits until every job submitted so far has finished. Not for use inside a job.
  void WaitIdle();

  [[nodiscard]] std::size_t Workers() const;
  [[nodiscard]] std::size_t Queued() const;

 private:
  void Run();

  const std::size_t max_workers_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable idle_now_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool closed_ = false;
};

}  // namespace voq::vartek
