/*
 * Ends each context at most once and tells whoever waits on it. A cancel, the deadline timer and
 * the end of a parent all lead to finish(), which records the reason under mutex_, wakes blocked
 * waits and then runs the registered hooks with the lock released. A child is tied to its parent
 * by such a hook, so an end travels down the tree and not up.
 */
#include "internal/task/context.h"

#include <set>
#include <stop_token>
#include <utility>
#include <vector>

namespace voq::internal::task {
namespace {

// One thread serves every deadline of the process: a context with a deadline registers here and
// is ended by this thread when its time comes.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer timer;
    return timer;
  }

  void add(Clock::time_point when, const std::weak_ptr<Context>& context) {
    std::lock_guard lock(mutex_);
    entries_.emplace(when, context);
    // Wakes the thread to look at the earliest entry again: it may be asleep for an entry an hour
    // away when one due in 50 ms comes in.
    cv_.notify_one();
  }

 private:
  DeadlineTimer() : thread_([this](std::stop_token stop) { run(stop); }) {}
  ~DeadlineTimer() {
    thread_.request_stop();
    {
      // run() checks for the stop and starts its wait under this mutex, so a notify made while
      // holding it cannot fall between the two and be lost.
      std::lock_guard lock(mutex_);
      cv_.notify_one();
    }
  }

  void run(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<Context> weak = first->second;
      entries_.erase(first);
      // expire() runs hooks, and a hook that makes a context with a deadline calls add(), which
      // takes this mutex.
      lock.unlock();
      if (ContextPtr context = weak.lock()) context->expire();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context>> entries_;
  // Declared last, so the thread starts after the members it uses exist and is joined before they
  // are destroyed.
  std::jthread thread_;
};

}  // namespace

Context::Hook::Hook(Hook&& other) noexcept : context_(std::move(other.context_)), id_(other.id_) {
  other.id_ = 0;
}

Context::Hook& Context::Hook::operator=(Hook&& other) noexcept {
  if (this != &other) {
    // Drops the callback this handle already owns; overwriting the id would leave it registered
    // with no handle to remove it.
    reset();
    context_ = std::move(other.context_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Context::Hook::~Hook() { reset(); }

void Context::Hook::reset() {
  // Ids start at 1, so 0 marks a handle that owns nothing.
  if (id_ != 0) {
    if (ContextPtr context = context_.lock()) context->remove_hook(id_);
  }
  id_ = 0;
  context_.reset();
}

Context::Context(PrivateTag, ContextPtr parent, std::optional<Clock::time_point> deadline, bool cancellable)
    : parent_(std::move(parent)), deadline_(deadline), cancellable_(cancellable) {}

Context::~Context() = default;

ContextPtr Context::Background() {
  static const ContextPtr background = std::make_shared<Context>(PrivateTag{}, nullptr, std::nullopt, false);
  return background;
}

ContextPtr Context::make_child(const ContextPtr& parent, std::optional<Clock::time_point> deadline) {
  ContextPtr base = parent ? parent : Background();
  // A child never outlives its parent's deadline. Where the parent's deadline comes first, the
  // child ends through the parent, with it: timed on its own, it could end before its parent
  // whenever the deadline passes before the timer thread gets to the parent.
  bool own_deadline = deadline.has_value();
  if (base->deadline_ && (!deadline || *base->deadline_ < *deadline)) {
    deadline = base->deadline_;
    own_deadline = false;
  }
  auto child = std::make_shared<Context>(PrivateTag{}, base, deadline, true);
  // The child owns its parent through parent_; a strong pointer in the parent's hook would close a
  // cycle that lasts until the parent ends.
  std::weak_ptr<Context> weak = child;
  // The hook runs on the thread that ends the parent, after the parent's reason is set.
  const Context* parent_raw = base.get();
  // With a parent that is already done the hook runs right here, and the finish() below then
  // changes nothing.
  child->parent_hook_ = base->on_cancel([weak, parent_raw] {
    if (ContextPtr c = weak.lock()) c->finish(parent_raw->err_ ? parent_raw->err_ : kCanceled);
  });
  if (own_deadline) {
    if (Clock::now() >= *deadline) {
      child->finish(kDeadlineExceeded);
    } else {
      DeadlineTimer::instance().add(*deadline, weak);
    }
  }
  return child;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) { return make_child(parent, std::nullopt); }

ContextPtr Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  return make_child(parent, deadline);
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return make_child(parent, Clock::now() + timeout);
}

void Context::cancel() {
  // Background is the shared root of contexts made without a parent, so it must not end.
  if (cancellable_) finish(kCanceled);
}

void Context::expire() { finish(kDeadlineExceeded); }

void Context::finish(const char* reason) {
  std::map<std::uint64_t, std::function<void()>> hooks;
  {
    std::lock_guard lock(mutex_);
    // The first reason stays: a cancel after the deadline, or the reverse, returns here.
    if (err_ != nullptr) return;
    err_ = reason;
    hooks.swap(hooks_);
    firing_ = true;
    firing_thread_ = std::this_thread::get_id();
  }
  done_cv_.notify_all();
  // Runs in order of registration, as the map is sorted by rising id. The lock is free, so a hook
  // may call done() or err() on this context.
  for (auto& [id, fn] : hooks) fn();
  {
    std::lock_guard lock(mutex_);
    firing_ = false;
  }
  firing_cv_.notify_all();
}

bool Context::done() const {
  std::lock_guard lock(mutex_);
  return err_ != nullptr;
}

std::string Context::err() const {
  std::lock_guard lock(mutex_);
  return err_ ? err_ : "";
}

void Context::wait() const {
  std::unique_lock lock(mutex_);
  done_cv_.wait(lock, [this] { return err_ != nullptr; });
}

bool Context::wait_for(Clock::duration timeout) const { return wait_until(Clock::now() + timeout); }

bool Context::wait_until(Clock::time_point time) const {
  std::unique_lock lock(mutex_);
  return done_cv_.wait_until(lock, time, [this] { return err_ != nullptr; });
}

Context::Hook Context::on_cancel(std::function<void()> fn) {
  {
    // The check and the insert share one lock with finish(), so a hook is either in the map it
    // takes or sees err_ set and runs below, never both or neither.
    std::lock_guard lock(mutex_);
    if (err_ == nullptr) {
      std::uint64_t id = next_hook_id_++;
      hooks_.emplace(id, std::move(fn));
      return Hook(weak_from_this(), id);
    }
  }
  fn();
  return Hook();
}

Context::Hook Context::wake_on_cancel(std::mutex& mutex, std::condition_variable& cv) {
  // The callback locks mutex, so the caller must hold it neither when calling this nor when the
  // Hook is destroyed, which can wait for the callback. WaitGroup::wait declares its hook before
  // its lock for that order.
  return on_cancel([&mutex, &cv] {
    std::lock_guard lock(mutex);
    cv.notify_all();
  });
}

void Context::remove_hook(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  if (hooks_.erase(id) > 0) return;
  // The hook was taken for firing: wait until it has run, unless this is the firing thread.
  if (firing_ && firing_thread_ != std::this_thread::get_id()) {
    firing_cv_.wait(lock, [this] { return !firing_; });
  }
}

}  // namespace voq::internal::task
