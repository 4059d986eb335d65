#include "corvane/internal/utils/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace voq::corvane::internal::utils {
namespace {

// The handler only writes the signal's number into this pipe; everything else happens on the
// dispatch thread. The descriptors stay open for the life of the process, so a signal that
// arrives while the process ends writes into a pipe nobody reads instead of a closed descriptor.
int g_pipe[2] = {-1, -1};

extern "C" void OnSignal(int signo) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signo);
  // The write end never blocks: in a flood of signals the surplus is dropped, which loses
  // nothing (every consumer acts on the first one).
  [[maybe_unused]] const auto written = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

// Byte 0 is no signal: it wakes the dispatch thread to end.
constexpr unsigned char kWake = 0;

// Set once the dispatcher is gone at the end of the process: subscriptions held by other statics,
// destroyed after it, then have nothing left to unregister from.
std::atomic<bool> g_dispatcher_gone{false};

class Dispatcher {
 public:
  static Dispatcher& Instance() {
    static Dispatcher dispatcher;
    return dispatcher;
  }

  std::uint64_t Add(std::initializer_list<int> signals, SignalConsumer consumer) {
    auto shared = std::make_shared<const SignalConsumer>(std::move(consumer));
    std::lock_guard lock(mutex_);
    for (const int signo : signals) Install(signo);
    const std::uint64_t id = next_id_++;
    consumers_.emplace(id, Entry{std::set<int>(signals), std::move(shared)});
    return id;
  }

  void Remove(std::uint64_t id) {
    {
      std::lock_guard lock(mutex_);
      consumers_.erase(id);
    }
    // A call of the consumer may be under way: wait for it, so that what it captured may be
    // freed once the subscription is gone.
    if (std::this_thread::get_id() != thread_.get_id()) std::lock_guard wait_for_dispatch(dispatch_mutex_);
  }

  std::uint64_t Dispatched() const { return dispatched_.load(); }

  ~Dispatcher() {
    g_dispatcher_gone.store(true);
    stopping_.store(true);
    const unsigned char byte = kWake;
    while (::write(g_pipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    std::set<int> signals;
    std::shared_ptr<const SignalConsumer> consumer;
  };

  Dispatcher() {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;  // no pipe: no handler is ever installed
    ::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { Run(); });
  }

  void Install(int signo) {
    if (g_pipe[1] < 0 || installed_.contains(signo)) return;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(signo, &action, nullptr) == 0) installed_.insert(signo);
  }

  void Run() {
    for (;;) {
      unsigned char byte = kWake;
      const auto got = ::read(g_pipe[0], &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      if (byte == kWake) {
        if (stopping_.load()) return;
        continue;
      }
      Dispatch(byte);
    }
  }

  void Dispatch(int signo) {
    std::lock_guard dispatching(dispatch_mutex_);
    std::vector<std::shared_ptr<const SignalConsumer>> targets;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, entry] : consumers_) {
        if (entry.signals.contains(signo)) targets.push_back(entry.consumer);
      }
    }
    for (const auto& consumer : targets) {
      try {
        (*consumer)(signo);
      } catch (...) {
        // A consumer's failure must not end the dispatch thread: the others still get the signal.
      }
    }
    dispatched_.fetch_add(1);
  }

  std::mutex mutex_;
  std::mutex dispatch_mutex_;
  std::map<std::uint64_t, Entry> consumers_;
  std::set<int> installed_;
  std::uint64_t next_id_ = 1;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> dispatched_{0};
  std::thread thread_;
};

}  // namespace

SignalSubscription& SignalSubscription::operator=(SignalSubscription&& other) noexcept {
  if (this != &other) {
    reset();
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void SignalSubscription::reset() {
  if (id_ == 0) return;
  if (!g_dispatcher_gone.load()) Dispatcher::Instance().Remove(id_);
  id_ = 0;
}

SignalSubscription NotifySignals(std::initializer_list<int> signals, SignalConsumer consumer) {
  return SignalSubscription(Dispatcher::Instance().Add(signals, std::move(consumer)));
}

std::uint64_t SignalsDispatched() {
  return Dispatcher::Instance().Dispatched();
}

}  // namespace voq::corvane::internal::utils
