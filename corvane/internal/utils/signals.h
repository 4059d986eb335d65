#pragma once
// One place in the process that takes stop signals. Several parts of the tag hub (its process
// context, the bootstrap) each want to hear SIGINT, SIGTERM and SIGHUP; a signal has only one
// handler, so this facility owns it and hands every arriving signal to each consumer registered
// for it, in arrival order, on one dispatch thread.
//
// Once a signal has a consumer its default action is off for the rest of the process's life: a
// signal that arrives while nobody listens for it any more is dropped.
#include <cstdint>
#include <functional>
#include <initializer_list>

namespace voq::corvane::internal::utils {

using SignalConsumer = std::function<void(int signal)>;

// Keeps a consumer registered; unregisters it when destroyed, waiting for a call of it that is
// under way on the dispatch thread (unless it is destroyed on that thread).
class SignalSubscription {
 public:
  SignalSubscription() = default;
  SignalSubscription(SignalSubscription&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  SignalSubscription& operator=(SignalSubscription&& other) noexcept;
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;
  ~SignalSubscription() { reset(); }
  void reset();

 private:
  friend SignalSubscription NotifySignals(std::initializer_list<int>, SignalConsumer);
  explicit SignalSubscription(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
};

// Registers a consumer for the signals. The consumer runs on the dispatch thread and must return
// quickly (cancel a context, wake a waiter).
[[nodiscard]] SignalSubscription NotifySignals(std::initializer_list<int> signals, SignalConsumer consumer);

// How many signals the dispatch thread has handed out so far (for tests that must know a signal
// was seen before they go on).
[[nodiscard]] std::uint64_t SignalsDispatched();

}  // namespace voq::corvane::internal::utils
