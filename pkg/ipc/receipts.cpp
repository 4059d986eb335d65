/*
 * Hands out numbered tickets and lets other threads decide a ticket's fate while its holder sleeps
 * on it. A map of undecided tickets, under one lock, finds a ticket by number, and a lock in each
 * ticket guards its fate. Where both are held, the map's lock is taken first.
 */
#include "pkg/ipc/receipts.h"

#include <atomic>
#include <utility>
#include <vector>

namespace voq::pkg::ipc {

namespace {

std::int64_t NextReceipt() {
  static std::atomic<std::int64_t> last{0};
  return ++last;
}

}  // namespace

Fate Receipts::Ticket::Wait(const internal::task::ContextPtr& context, std::string* why) {
  const auto wake = context->wake_on_cancel(mutex_, settled_);
  std::unique_lock lock(mutex_);
  // The fate is tested first, so a ticket settled before the wait returns without sleeping, even
  // if the context is done.
  settled_.wait(lock, [&] { return fate_ != Fate::kOpen || context->done(); });
  if (why != nullptr) *why = why_;
  return fate_;
}

std::shared_ptr<Receipts::Ticket> Receipts::Open() {
  std::lock_guard lock(mutex_);
  auto ticket = std::make_shared<Ticket>(NextReceipt());
  if (closed_) {
    // This ticket never enters the map, so a later Settle with its number finds nothing.
    settle(*ticket, Fate::kRefused, closedWhy_);
  } else {
    open_.emplace(ticket->Number(), ticket);
  }
  return ticket;
}

void Receipts::Settle(std::int64_t number, Fate fate, const std::string& why) {
  std::shared_ptr<Ticket> ticket;
  {
    std::lock_guard lock(mutex_);
    const auto found = open_.find(number);
    if (found == open_.end()) return;
    // Taken out under the lock, so of two racing calls only one gets the ticket.
    ticket = std::move(found->second);
    open_.erase(found);
  }
  settle(*ticket, fate, why);
}

void Receipts::WithStore(std::int64_t number) {
  std::lock_guard lock(mutex_);
  if (const auto found = open_.find(number); found != open_.end()) found->second->withStore_ = true;
}

void Receipts::CloseAll(const std::string& why) {
  std::vector<std::shared_ptr<Ticket>> refused;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    closedWhy_ = why;
    for (auto it = open_.begin(); it != open_.end();) {
      // Stays in the map, where Settle can still find it after the close.
      if (it->second->withStore_) {
        ++it;
        continue;
      }
      refused.push_back(std::move(it->second));
      it = open_.erase(it);
    }
  }
  for (auto& ticket : refused) settle(*ticket, Fate::kRefused, why);
}

void Receipts::Forget(std::int64_t number) {
  std::lock_guard lock(mutex_);
  open_.erase(number);
}

std::size_t Receipts::OpenCount() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

void Receipts::settle(Ticket& ticket, Fate fate, const std::string& why) {
  {
    std::lock_guard lock(ticket.mutex_);
    if (ticket.fate_ != Fate::kOpen) return;
    ticket.fate_ = fate;
    ticket.why_ = why;
  }
  ticket.settled_.notify_all();
}

}  // namespace voq::pkg::ipc
