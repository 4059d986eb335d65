#pragma once
// The bytes of request bodies that one server holds at once, across all its connections. Routes
// bound each body, but a route's bound times the callers at once is what the device must hold:
// uploads that wait for their route's turn would otherwise hold their whole bodies while they wait.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace voq::internal::web {

class BodyBudget {
 public:
  // What one body holds of the budget; it gives it back when it goes.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

    // False when the body gave up waiting for its share.
    explicit operator bool() const { return budget_ != nullptr; }
    // What the body holds now.
    [[nodiscard]] std::size_t bytes() const { return budget_ != nullptr ? bytes_ : 0; }
    // Whether the body took its share in turn: a large one, which others may wait behind.
    [[nodiscard]] bool large() const { return budget_ != nullptr && large_; }
    // Gives back what the body turned out not to need (a chunked body takes its route's bound
    // before it knows its size).
    void keep(std::size_t bytes);
    void release();

   private:
    friend class BodyBudget;
    Hold(BodyBudget* budget, std::size_t bytes, bool large) : budget_(budget), bytes_(bytes), large_(large) {}
    BodyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
    bool large_ = false;
  };

  // `total` bytes for all bodies at once; a body of up to `small` bytes never waits.
  BodyBudget(std::size_t total, std::size_t small);

  void set_total(std::size_t bytes);

  // Takes `bytes` for one body before any of it is read. A small body takes its share at once,
  // past the total if need be: the connection limit bounds those, and a handler's own request to
  // its server (a relay, a plugin's settings) must never wait behind the uploads that wait for
  // that handler. A larger body waits its turn, first come first served, until the bodies held
  // leave room for it or no other large body is held (so that one bigger than the whole budget
  // still goes, alone). The wait ends without a share as soon as `give_up` answers true; it is
  // asked under the budget's lock, again after each wake(), and must only read atomics.
  [[nodiscard]] Hold take(std::size_t bytes, const std::function<bool()>& give_up);
  // Something that a waiting body's give_up looks at has changed.
  void wake();

  // Bytes held now, and bodies waiting for their share (for tests and monitoring).
  [[nodiscard]] std::size_t held() const;
  [[nodiscard]] std::size_t waiting() const;

 private:
  void give_back(std::size_t bytes, bool large_hold_ends);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t total_;
  const std::size_t small_;
  std::size_t held_ = 0;
  std::size_t large_holds_ = 0;
  // The large bodies waiting, by ticket, in their order of arrival.
  std::deque<std::uint64_t> queue_;
  std::uint64_t next_ticket_ = 0;
};

}  // namespace voq::internal::web
