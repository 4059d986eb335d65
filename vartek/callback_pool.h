#pragma once
// A small bounded pool for tag-change callbacks. The bus can report changes far faster than user
// callbacks finish; a thread per change would let a burst start any number of threads, so
// changes wait in a bounded queue for one of a few workers instead. Workers start on demand, so
// a client that never receives changes costs no threads.
//
// Join, Stop and destruction may run at the same time, repeatedly, and from a job of the pool
// itself (a callback that ends its own client while its owner destroys the client elsewhere):
// the worker threads stay in the pool until one outside caller joins them, and a job that joins
// its own pool waits only until every other worker has finished.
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
  // Closes and waits until the queue is empty and every worker has finished. From outside the
  // pool it also joins the worker threads; from a job it waits for every other worker (the
  // caller's own thread finishes once its job returns, and is joined by the outside caller).
  void Join();
  // Closes, drops the jobs that have not started and waits as Join does: once it returns, no job
  // runs any more (but the caller's own, when a job calls it).
  void Stop();

  // Waits until every job submitted so far has finished. Not for use inside a job.
  void WaitIdle();

  [[nodiscard]] std::size_t Workers() const;
  [[nodiscard]] std::size_t Queued() const;

 private:
  void Run();
  // True on one of this pool's worker threads.
  [[nodiscard]] bool OnWorker() const;

  const std::size_t max_workers_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable idle_now_;
  std::condition_variable exited_;
  std::deque<std::function<void()>> jobs_;
  // Every worker started and not yet joined; only an outside Join takes them out.
  std::vector<std::thread> workers_;
  // Workers whose loop has not returned, and how many of them are inside a Join of their own.
  std::size_t live_ = 0;
  std::size_t joining_workers_ = 0;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool closed_ = false;
  // One outside caller joins the threads at a time; the next finds them joined.
  std::mutex join_mutex_;
};

}  // namespace voq::vartek
