#include "vartek/callback_pool.h"

#include <exception>
#include <string>

#include "internal/plainlog/plainlog.h"

namespace voq::vartek {
namespace {

// The pool whose worker runs on this thread, if any.
thread_local const CallbackPool* current_pool = nullptr;

}  // namespace

CallbackPool::CallbackPool(std::size_t max_workers, std::size_t capacity)
    : max_workers_(max_workers > 0 ? max_workers : 1), capacity_(capacity > 0 ? capacity : 1) {}

CallbackPool::~CallbackPool() {
  Join();
}

bool CallbackPool::Submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  not_full_.wait(lock, [this] { return closed_ || jobs_.size() < capacity_; });
  if (closed_) return false;
  jobs_.push_back(std::move(job));
  if (jobs_.size() > idle_ && workers_.size() < max_workers_) {
    workers_.emplace_back([this] { Run(); });
    ++live_;  // under the lock, before the new worker can take it
  } else {
    not_empty_.notify_one();
  }
  return true;
}

void CallbackPool::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  not_empty_.notify_all();
  not_full_.notify_all();
}

bool CallbackPool::OnWorker() const {
  return current_pool == this;
}

void CallbackPool::Join() {
  Close();
  if (OnWorker()) {
    // A job cannot join its own thread. It waits until every other worker has finished, apart
    // from those that are themselves inside a Join (two jobs joining at once must not wait for
    // each other); the outside caller joins the threads.
    std::unique_lock lock(mutex_);
    ++joining_workers_;
    exited_.notify_all();
    exited_.wait(lock, [this] { return live_ == joining_workers_; });
    --joining_workers_;
    return;
  }
  // Held across the joins: a second outside caller returns only once every thread is joined.
  std::lock_guard join_lock(join_mutex_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
}

void CallbackPool::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(jobs_);
    if (running_ == 0) idle_now_.notify_all();
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  dropped.clear();  // outside the lock: a job's captures may take locks of their own when released
  Join();
}

void CallbackPool::WaitIdle() {
  std::unique_lock lock(mutex_);
  idle_now_.wait(lock, [this] { return running_ == 0 && jobs_.empty(); });
}

std::size_t CallbackPool::Queued() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

std::size_t CallbackPool::Workers() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

void CallbackPool::Run() {
  current_pool = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    not_empty_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) break;  // closed and drained
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    not_full_.notify_one();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      internal::plainlog::Print(std::string("tag callback ended by an exception: ") + e.what());
    } catch (...) {
      internal::plainlog::Print("tag callback ended by an unknown exception");
    }
    job = nullptr;  // release what the job held before waiting again
    lock.lock();
    --running_;
    if (running_ == 0 && jobs_.empty()) idle_now_.notify_all();
  }
  current_pool = nullptr;
  // The last touch of the pool by this worker: once live_ is down, a Join may free the pool.
  --live_;
  exited_.notify_all();
}

}  // namespace voq::vartek
