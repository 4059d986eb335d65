#pragma once
// The worker's message route answers its sender only once the message is safe: published and
// acknowledged by the cloud, or in the store's file. It hands the message to the connection under
// a receipt (Receipt of MessageData) and waits here for the message's fate. The connection settles
// a receipt when the cloud acknowledged the message, or when it could neither publish it nor hand
// it to a store; the store settles it once the message it was handed back is in its file. The
// first word on a receipt counts; later ones, and words on receipts nobody waits for, are ignored.
//
// Receipts are numbered for the life of the process, across every entry: the connection keeps the
// messages it took, with their receipts, across a reconnection of its stream, and a late answer for
// a message of an earlier entry must find nothing on the new entry rather than settle another
// message that happens to carry the same number.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/task/context.h"

namespace voq::pkg::ipc {

enum class Fate { kOpen, kDelivered, kStored, kRefused };

class Receipts {
 public:
  class Ticket {
   public:
    explicit Ticket(std::int64_t number) : number_(number) {}
    [[nodiscard]] std::int64_t Number() const { return number_; }
    // Waits until the receipt is settled or the context ends (then kOpen); the text says why a
    // refused message was refused.
    [[nodiscard]] Fate Wait(const internal::task::ContextPtr& context, std::string* why = nullptr);

   private:
    friend class Receipts;
    const std::int64_t number_;
    std::mutex mutex_;
    std::condition_variable settled_;
    Fate fate_ = Fate::kOpen;
    std::string why_;
    bool withStore_ = false;  // under the receipts' lock
  };

  Receipts() = default;
  Receipts(const Receipts&) = delete;
  Receipts& operator=(const Receipts&) = delete;

  // A new receipt, with a number no other receipt of the process has had; after CloseAll it is
  // refused at once.
  [[nodiscard]] std::shared_ptr<Ticket> Open();
  void Settle(std::int64_t number, Fate fate, const std::string& why = {});
  // The connection handed the message back: the store answers for it from here on, also after
  // the stream's end.
  void WithStore(std::int64_t number);
  // Every open receipt is refused with why, but for those with the store, and so is every later
  // one: the stream has ended.
  void CloseAll(const std::string& why);
  // The route no longer waits for it.
  void Forget(std::int64_t number);
  [[nodiscard]] std::size_t OpenCount() const;

 private:
  static void settle(Ticket& ticket, Fate fate, const std::string& why);

  mutable std::mutex mutex_;
  bool closed_ = false;
  std::string closedWhy_;
  std::map<std::int64_t, std::shared_ptr<Ticket>> open_;
};

}  // namespace voq::pkg::ipc
