#pragma once
// Cancellation and deadlines for long-running work. A Context is done once it is cancelled, its
// deadline passes or its parent is done; every blocking wait in the agent is bound to one.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace voq::internal::task {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kCanceled = "context canceled";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

class Context : public std::enable_shared_from_this<Context> {
 public:
  // Removes its callback when destroyed; waits for it if it is running on another thread, so
  // whatever the callback captured may be freed right after.
  class Hook {
   public:
    Hook() = default;
    Hook(Hook&& other) noexcept;
    Hook& operator=(Hook&& other) noexcept;
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;
    ~Hook();
    void reset();

   private:
    friend class Context;
    Hook(std::weak_ptr<Context> context, std::uint64_t id) : context_(std::move(context)), id_(id) {}
    std::weak_ptr<Context> context_;
    std::uint64_t id_ = 0;
  };

  // A context that is never done.
  static ContextPtr Background();
  // A child that is done when cancel() is called or the parent is done.
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A child that is also done at the deadline, with "context deadline exceeded".
  static ContextPtr WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static ContextPtr WithTimeout(const ContextPtr& parent, Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends the context with "context canceled" (no effect when already done, or on Background).
  void cancel();

  [[nodiscard]] bool done() const;
  // Empty while not done, else "context canceled" or "context deadline exceeded".
  [[nodiscard]] std::string err() const;
  [[nodiscard]] std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Blocks until done.
  void wait() const;
  // Blocks until done or the timeout passes; true when done.
  bool wait_for(Clock::duration timeout) const;
  bool wait_until(Clock::time_point time) const;

  // Runs fn once when the context becomes done (at once, on this thread, when it already is).
  // The callback runs on the thread that ends the context and must not block for long.
  [[nodiscard]] Hook on_cancel(std::function<void()> fn);
  // The common hook of a wait on a condition variable: when the context ends, wakes every waiter of
  // cv, holding mutex while it notifies so that a waiter between its check of done() and its wait
  // cannot miss the wake-up. The waiter's predicate must check done().
  [[nodiscard]] Hook wake_on_cancel(std::mutex& mutex, std::condition_variable& cv);

  // Ends the context with "context deadline exceeded"; used by the process's deadline timer.
  void expire();

 private:
  struct PrivateTag {};

 public:
  Context(PrivateTag, ContextPtr parent, std::optional<Clock::time_point> deadline, bool cancellable);

 private:
  void finish(const char* reason);
  void remove_hook(std::uint64_t id);
  static ContextPtr make_child(const ContextPtr& parent, std::optional<Clock::time_point> deadline);

  const ContextPtr parent_;
  const std::optional<Clock::time_point> deadline_;
  const bool cancellable_;
  Hook parent_hook_;

  mutable std::mutex mutex_;
  mutable std::condition_variable done_cv_;
  const char* err_ = nullptr;
  std::map<std::uint64_t, std::function<void()>> hooks_;
  std::uint64_t next_hook_id_ = 1;
  bool firing_ = false;
  std::thread::id firing_thread_;
  std::condition_variable firing_cv_;
};

}  // namespace voq::internal::task
