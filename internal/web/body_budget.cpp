/*
 * Shares a byte budget among request bodies. Small ones are admitted at once, while large ones
 * queue by ticket and sleep on one condition variable that every change of the budget signals. A
 * Hold returns its bytes through give_back, which wakes the queue.
 */
#include "internal/web/body_budget.h"

#include <algorithm>
#include <utility>

namespace voq::internal::web {

// Clearing the source's budget pointer makes its destructor a no-op, so the bytes are given back
// once.
BodyBudget::Hold::Hold(Hold&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_), large_(other.large_) {}

BodyBudget::Hold& BodyBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = other.bytes_;
    large_ = other.large_;
  }
  return *this;
}

void BodyBudget::Hold::keep(std::size_t bytes) {
  if (budget_ == nullptr || bytes >= bytes_) return;
  // The false keeps the body counted as a large hold: shrinking from 90 to 70 frees 20 bytes but
  // does not end its turn.
  budget_->give_back(bytes_ - bytes, false);
  bytes_ = bytes;
}

void BodyBudget::Hold::release() {
  if (budget_ == nullptr) return;
  std::exchange(budget_, nullptr)->give_back(bytes_, large_);
}

BodyBudget::BodyBudget(std::size_t total, std::size_t small) : total_(total), small_(small) {}

void BodyBudget::set_total(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  total_ = bytes;
  changed_.notify_all();
}

BodyBudget::Hold BodyBudget::take(std::size_t bytes, const std::function<bool()>& give_up) {
  std::unique_lock lock(mutex_);
  if (bytes <= small_) {
    held_ += bytes;
    return Hold(this, bytes, false);
  }
  const std::uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  for (;;) {
    // Asked before the check for room, so a body told to stop leaves even when it could go.
    if (give_up()) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
      // It may have stood first in line: the next one looks for itself.
      changed_.notify_all();
      return {};
    }
    // With a total of 100 and a large hold of 60, a body of 50 sleeps, since 110 is over. Each
    // wake-up checks everything again.
    if (queue_.front() == ticket && (large_holds_ == 0 || held_ + bytes <= total_)) break;
    changed_.wait(lock);
  }
  queue_.pop_front();
  held_ += bytes;
  ++large_holds_;
  // The next in line may fit as well.
  changed_.notify_all();
  return Hold(this, bytes, true);
}

void BodyBudget::give_back(std::size_t bytes, bool large_hold_ends) {
  std::lock_guard lock(mutex_);
  held_ -= bytes;
  if (large_hold_ends) --large_holds_;
  changed_.notify_all();
}

void BodyBudget::wake() {
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

std::size_t BodyBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t BodyBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace voq::internal::web
