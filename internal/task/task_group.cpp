#include "internal/task/task_group.h"

#include <exception>
#include <vector>

#include "internal/plainlog/plainlog.h"

namespace voq::internal::task {

void TaskGroup::spawn(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  reap_locked();
  auto slot = std::make_shared<Slot>();
  std::weak_ptr<Slot> weak = slot;
  // The slot joins the table only once its thread exists: a failed start (std::system_error under
  // a task limit) leaves nothing behind. The new thread marks itself finished under mutex_, which
  // this call holds until the slot is in.
  slot->thread = std::thread([this, weak, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      plainlog::Print(std::string("task ended by an exception: ") + e.what());
    } catch (...) {
      plainlog::Print("task ended by an unknown exception");
    }
    std::lock_guard finished_lock(mutex_);
    if (auto s = weak.lock()) s->finished = true;
  });
  slots_.push_back(std::move(slot));
}

void TaskGroup::reap_locked() {
  for (auto it = slots_.begin(); it != slots_.end();) {
    if ((*it)->finished && (*it)->thread.joinable()) {
      (*it)->thread.join();
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::join() {
  for (;;) {
    std::list<std::shared_ptr<Slot>> taken;
    {
      std::lock_guard lock(mutex_);
      if (slots_.empty()) return;
      taken.swap(slots_);
    }
    for (auto& slot : taken) {
      if (slot->thread.joinable()) slot->thread.join();
    }
  }
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& slot : slots_) n += slot->finished ? 0 : 1;
  return n;
}

}  // namespace voq::internal::task
