#pragma once
// A periodic tick that runs a hook on the timer's own thread. Ticks that fall due while the hook
// runs are not made up: at most one waits and runs as soon as the hook returns.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "corvane/pellix/core/child_process.h"
#include "internal/task/clock.h"
#include "internal/task/context.h"

namespace voq::corvane::pellix::core {

class Timer final : public ChildProcess {
 public:
  // Receives the tick's time in microseconds since the Unix epoch.
  using Hook = std::function<void(std::int64_t microseconds)>;

  // A timer under the context (a background one when none is given). A period of 0 or less
  // never ticks: Start then only waits for the end.
  Timer(const voq::internal::task::ContextPtr& parent, std::string name, std::chrono::nanoseconds period);

  // The function run at each tick; without one the timer ticks without effect.
  void OnTimerHook(Hook hook);
  // The time the ticks follow (the steady clock unless set); set before Start, and the source
  // must outlive the timer.
  void UseTimeSource(voq::internal::task::TimeSource& time) { time_ = &time; }
  void Start() override;
  void Stop() override { ctx_->cancel(); }

  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  std::string name_;
  voq::internal::task::ContextPtr ctx_;
  std::chrono::nanoseconds ticker_;
  voq::internal::task::TimeSource* time_ = &voq::internal::task::SteadyTime();
  std::mutex hookLock_;
  Hook onTimeHook_;
};

[[nodiscard]] std::shared_ptr<Timer> NewTimer(const voq::internal::task::ContextPtr& parent, std::string name,
                                              std::chrono::nanoseconds period);

}  // namespace voq::corvane::pellix::core
