#pragma once
// The bounded first-in, first-out queue that tasks of the agent pass values through (the worker's
// desired and reported queues, each message group's input queue, the IPC client's channels).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/errors/error.h"
#include "internal/task/context.h"

namespace voq::internal::queue {

using task::ContextPtr;

template <class T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits until there is room, then adds the value. A closed queue drops it.
  void Push(T value) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [this] { return closed_ || items_.size() < capacity_; });
    if (closed_) return;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
  }

  // Never waits: a full (or closed) queue drops the value and answers "full".
  Result<> Pushv2(T value) {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return Fail("full");
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return {};
  }

  // Waits for room or the end of the context; a value that found no room is dropped.
  // Returns whether the value was added (callers that follow the queue's contract ignore it).
  bool PushCtx(const ContextPtr& context, T value) {
    // The wake-up hook costs an allocation: register it only when the call has to wait. It is
    // declared before the lock so that it is removed after the lock is released (its callback
    // takes the lock).
    task::Context::Hook hook;
    std::unique_lock lock(mutex_);
    if (!closed_ && items_.size() >= capacity_) {
      lock.unlock();
      hook = wake_on(context, not_full_);
      lock.lock();
    }
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || context->done(); });
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Waits for the next value; nothing when the context ended (or the queue is closed and empty).
  std::optional<T> Pop(const ContextPtr& context) {
    task::Context::Hook hook;
    std::unique_lock lock(mutex_);
    if (!closed_ && items_.empty()) {
      lock.unlock();
      hook = wake_on(context, not_empty_);
      lock.lock();
    }
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty() || context->done(); });
    return take_locked();
  }

  // Waits for the next value without a context; nothing only once the queue is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return take_locked();
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mutex_);
    return take_locked();
  }

  // Wakes every waiter; later pushes are dropped, pops drain what is left and then give nothing.
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  [[nodiscard]] std::size_t Count() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  [[nodiscard]] std::size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> take_locked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return value;
  }

  task::Context::Hook wake_on(const ContextPtr& context, std::condition_variable& cv) {
    return context->wake_on_cancel(mutex_, cv);
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace voq::internal::queue
