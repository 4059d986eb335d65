#pragma once
// The bounded first-in, first-out queue that tasks of the agent pass values through (the worker's
// desired and reported queues, each message group's input queue, the IPC client's channels), and
// Select, which lets one task wait on two of them at once.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "internal/errors/error.h"
#include "internal/task/context.h"

namespace voq::internal::queue {

using task::ContextPtr;

// A counter that queues bump on every push and on Close, so that a task watching several queues
// can sleep until one of them may have changed. Its lock is taken inside a queue's lock and never
// the other way round.
class Signal {
 public:
  void Notify() {
    {
      std::lock_guard lock(mutex_);
      ++generation_;
    }
    changed_.notify_all();
  }
  [[nodiscard]] std::uint64_t Generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
  }
  // Waits until the counter has moved past seen; false when the context ended first.
  bool WaitPast(const ContextPtr& context, std::uint64_t seen) {
    task::Context::Hook hook = context->wake_on_cancel(mutex_, changed_);  // removed after the lock
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return generation_ != seen || context->done(); });
    return generation_ != seen;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;
};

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
    notify_pushed();
  }

  // Never waits: a full (or closed) queue drops the value and answers "full".
  Result<> Pushv2(T value) {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return Fail("full");
    items_.push_back(std::move(value));
    notify_pushed();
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
    notify_pushed();
    return true;
  }

  // For a producer that must not wait, such as a gRPC reaction. The value goes in at once when
  // there is room and no earlier offer waits (kAdded). Otherwise it waits in line (kWaiting, with
  // its ticket) and goes in, first come first served, as pops make room; admitted then runs on the
  // thread of the pop that made room, outside the queue's lock. A closed queue drops the value
  // (kDropped). Blocking pushes are not ordered with the offers in line: a queue's producers use
  // one or the other.
  enum class Offered { kAdded, kWaiting, kDropped };
  using Ticket = std::uint64_t;
  Offered Offer(T value, std::function<void()> admitted, Ticket* ticket) {
    std::lock_guard lock(mutex_);
    if (closed_) return Offered::kDropped;
    if (line_.empty() && items_.size() < capacity_) {
      items_.push_back(std::move(value));
      notify_pushed();
      return Offered::kAdded;
    }
    *ticket = ++last_ticket_;
    line_.push_back({*ticket, std::move(value), std::move(admitted)});
    return Offered::kWaiting;
  }

  // Takes a waiting offer out of line and drops its value; false when it is no longer waiting:
  // it went in, and its admitted has run or is running.
  bool Withdraw(Ticket ticket) {
    std::lock_guard lock(mutex_);
    for (auto it = line_.begin(); it != line_.end(); ++it) {
      if (it->ticket == ticket) {
        line_.erase(it);
        return true;
      }
    }
    return false;
  }

  // Waits for the next value; nothing when the context ended (or the queue is closed and empty).
  std::optional<T> Pop(const ContextPtr& context) {
    std::function<void()> admitted;
    std::optional<T> value;
    {
      task::Context::Hook hook;
      std::unique_lock lock(mutex_);
      if (!closed_ && items_.empty()) {
        lock.unlock();
        hook = wake_on(context, not_empty_);
        lock.lock();
      }
      not_empty_.wait(lock, [&] { return closed_ || !items_.empty() || context->done(); });
      value = take_locked(admitted);
    }
    if (admitted) admitted();
    return value;
  }

  // Waits for the next value without a context; nothing only once the queue is closed and empty.
  std::optional<T> Pop() {
    std::function<void()> admitted;
    std::optional<T> value;
    {
      std::unique_lock lock(mutex_);
      not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
      value = take_locked(admitted);
    }
    if (admitted) admitted();
    return value;
  }

  std::optional<T> TryPop() {
    std::function<void()> admitted;
    std::optional<T> value;
    {
      std::lock_guard lock(mutex_);
      value = take_locked(admitted);
    }
    if (admitted) admitted();
    return value;
  }

  // Wakes every waiter; later pushes are dropped, pops drain what is left and then give nothing.
  // The offers in line are dropped: their admitted never runs.
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    line_.clear();
    not_empty_.notify_all();
    not_full_.notify_all();
    if (watcher_) watcher_->Notify();
  }

  // From now on every push and the close also bump signal (one watcher per queue; a later call
  // replaces it).
  void Watch(std::shared_ptr<Signal> signal) {
    std::lock_guard lock(mutex_);
    watcher_ = std::move(signal);
  }

  // Closed, and nothing left to take.
  [[nodiscard]] bool Drained() const {
    std::lock_guard lock(mutex_);
    return closed_ && items_.empty();
  }

  [[nodiscard]] std::size_t Count() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  [[nodiscard]] std::size_t Capacity() const { return capacity_; }

 private:
  // The room a take makes goes to the first offer in line, if any; admitted is then its callback.
  std::optional<T> take_locked(std::function<void()>& admitted) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    if (!line_.empty()) {
      items_.push_back(std::move(line_.front().value));
      admitted = std::move(line_.front().admitted);
      line_.pop_front();
      notify_pushed();
    } else {
      not_full_.notify_one();
    }
    return value;
  }

  void notify_pushed() {
    not_empty_.notify_one();
    if (watcher_) watcher_->Notify();
  }

  struct Waiting {
    Ticket ticket;
    T value;
    std::function<void()> admitted;
  };

  task::Context::Hook wake_on(const ContextPtr& context, std::condition_variable& cv) {
    return context->wake_on_cancel(mutex_, cv);
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  std::deque<Waiting> line_;
  Ticket last_ticket_ = 0;
  bool closed_ = false;
  std::shared_ptr<Signal> watcher_;
};

// Takes values from two queues, whichever has one, like a Go select on two channels: nothing is
// taken from a queue before Pop is called, so each queue's own bound still holds its producers
// back. The queues are tried in turn, so a busy one cannot starve the other. One task pops; the
// queues must outlive the Select.
template <class A, class B>
class Select {
 public:
  using Value = std::variant<A, B>;

  Select(Queue<A>& a, Queue<B>& b) : a_(a), b_(b) {
    a_.Watch(signal_);
    b_.Watch(signal_);
  }
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;
  ~Select() {
    a_.Watch(nullptr);
    b_.Watch(nullptr);
  }

  // Waits for the next value of either queue; nothing when the context ended, both queues are
  // closed and drained, or Wake was called since the last Pop. With take_a false only the second
  // queue is read: the first keeps its values, and its bound holds its producers back meanwhile.
  std::optional<Value> Pop(const ContextPtr& context, bool take_a = true) {
    for (;;) {
      // Read before looking, so that a push after an empty look still wakes the wait below.
      const std::uint64_t seen = signal_->Generation();
      if (context->done() || woken_.exchange(false)) return std::nullopt;
      for (int look = 0; look < 2; ++look) {
        if (bFirst_ != (look == 1)) {
          if (auto value = b_.TryPop()) {
            bFirst_ = false;
            return Value(std::in_place_index<1>, std::move(*value));
          }
        } else if (!take_a) {
          continue;
        } else if (auto value = a_.TryPop()) {
          bFirst_ = true;
          return Value(std::in_place_index<0>, std::move(*value));
        }
      }
      if ((a_.Drained() || !take_a) && b_.Drained()) return std::nullopt;
      if (!signal_->WaitPast(context, seen)) return std::nullopt;
    }
  }

  // Ends the Pop that waits now, or else the next one, without a value: for a popping task that
  // also waits for events of its own. Safe from any task.
  void Wake() {
    woken_ = true;
    signal_->Notify();
  }

 private:
  Queue<A>& a_;
  Queue<B>& b_;
  const std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();
  std::atomic<bool> woken_{false};
  bool bFirst_ = false;
};

}  // namespace voq::internal::queue
