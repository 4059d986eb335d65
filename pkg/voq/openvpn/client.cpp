#include "pkg/voq/openvpn/client.h"

#include <signal.h>

#include <exception>

namespace voq::pkg::voq::openvpn {

namespace task = internal::task;

// A cleanly ended process runs again at most this many times.
constexpr int kMaxReruns = 6;
// openvpn takes a SIGTERM while it waits to tell its server that it leaves (explicit-exit-notify,
// up to as many seconds as the profile says) as the order to end at once, its clean-up included.
constexpr auto kTerminateInterval = std::chrono::seconds(1);
constexpr auto kKeeperMargin = std::chrono::seconds(1);

OvpnClient::~OvpnClient() {
  (void)Stop();
}

void OvpnClient::Start(const task::ContextPtr& context, std::string program, std::vector<std::string> args) {
  ctx_ = task::Context::WithCancel(context);
  stop_ = task::Context::WithCancel(ctx_);
  {
    std::lock_guard lock(mutex_);
    live_ = true;
  }
  // Counted before the task starts, so a Stop right after Start waits for it.
  wg_.add();
  runner_ = std::thread([this, program = std::move(program), args = std::move(args)]() mutable {
    Run(std::move(program), std::move(args));
  });
}

bool OvpnClient::Stop() {
  if (!ctx_) return true;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (current_ != nullptr) current_->Terminate();
  }
  stop_->cancel();
  // openvpn removes its routes and runs its down hook when it ends on SIGTERM; killed, it leaves
  // them behind. It gets the grace for that, and no more: the daemon's stop is bounded.
  const auto grace = task::Context::WithTimeout(task::Context::Background(), stop_grace_);
  bool ended = false;
  while (!(ended = wg_.wait(task::Context::WithTimeout(grace, kTerminateInterval))) && !grace->done()) {
    std::lock_guard lock(mutex_);
    if (current_ != nullptr) current_->Terminate();
  }
  ctx_->cancel();
  wg_.wait();
  if (runner_.joinable()) runner_.join();
  return ended;
}

std::optional<Error> OvpnClient::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

int OvpnClient::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

bool OvpnClient::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

bool OvpnClient::live() const {
  std::lock_guard lock(mutex_);
  return live_;
}

void OvpnClient::SetErr(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  live_ = false;
  err_ = std::move(error);
}

void OvpnClient::Run(std::string program, std::vector<std::string> args) {
  // Nothing reads openvpn's own output (it writes its log to the log file); kept, it would grow
  // without bound.
  const ProcessOptions options{.program = std::move(program),
                               .args = std::move(args),
                               .output = Output::Discard,
                               .context = ctx_,
                               .parent_death_signal = SIGTERM,
                               .keeper = keeper_,
                               // Once the daemon is gone, the keeper gives openvpn the grace of a stop
                               // and a little more: while the daemon lives, its own stop kills first.
                               .keeper_grace = stop_grace_ + kKeeperMargin};
  int reruns = 0;
  const auto stopping = [this] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };
  std::optional<Error> failure;
  while (!stopping()) {
    {
      std::lock_guard lock(mutex_);
      live_ = true;
    }
    auto child = ChildProcess::Start(options);
    if (!child) {
      failure = child.error();
      SetErr(child.error());
      break;
    }
    {
      std::lock_guard lock(mutex_);
      ++runs_;
      current_ = child->get();
      // A stop that came while the process started finds it only now.
      if (stopping_) current_->Terminate();
    }
    ProcessExit exit = (*child)->Wait();
    {
      // One step: a poll never finds the process gone without the error of its end.
      std::lock_guard lock(mutex_);
      current_ = nullptr;
      live_ = false;
      err_ = exit.error;
    }
    if (exit.error) {
      failure = std::move(exit.error);
      break;
    }
    if (stopping() || reruns >= kMaxReruns) break;
    ++reruns;
    if (stop_->wait_for(rerun_pause_)) break;
  }
  if (failure && !stopping() && failed_) {
    try {
      failed_(*failure);
    } catch (const std::exception&) {
      // Only a report is lost; the runner still ends in order.
    }
  }
  ctx_->cancel();
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    live_ = false;
  }
  wg_.done();
}

}  // namespace voq::pkg::voq::openvpn
