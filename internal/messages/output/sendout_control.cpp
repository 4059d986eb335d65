#include "internal/messages/output/sendout_control.h"

#include <exception>

namespace voq::internal::messages::output {
namespace {

// Periods come from configurations that a peer may send unchecked; beyond this many seconds
// (about 68 years) they would overflow a nanosecond count.
constexpr std::int64_t kMaxPeriodSeconds = std::int64_t{1} << 31;

std::int64_t PeriodSeconds(std::int64_t seconds) {
  return seconds < kMaxPeriodSeconds ? seconds : kMaxPeriodSeconds;
}

}  // namespace

SendoutControl::SendoutControl(group::ConfEntry conf, util::Entry log, formatInterface& format,
                               std::chrono::nanoseconds time_unit)
    : Conf(std::move(conf)),
      SamplingMode(group::SamplingModeCode(Conf.SamplingMode)),
      sendOutMode(group::SendOutModeCode(Conf.Threshold.Mode)),
      Log(std::move(log)),
      format_(format),
      timeUnit_(time_unit) {}

SendoutControl::~SendoutControl() = default;

SendoutControl::Plan SendoutControl::plan() const {
  Plan plan;
  const bool latest_mode = SamplingMode == group::kLatestValues || SamplingMode == group::kLatestChangedValues;
  // A period of 0 would fire without pause: such a group runs without a timer.
  auto period = [this](std::int64_t seconds) -> std::optional<std::chrono::nanoseconds> {
    if (seconds <= 0) return std::nullopt;
    return timeUnit_ * PeriodSeconds(seconds);
  };
  switch (sendOutMode) {
    case group::kByTime:
      if (latest_mode && !Conf.CustomSamplingRate) {
        plan.sendAfterBatch = true;
      } else {
        plan.timer = period(Conf.Threshold.Time);
        plan.latest = latest_mode;
      }
      break;
    case group::kBySize:
      if (Conf.Threshold.SizeIdleTimer.Enable) plan.timer = period(Conf.Threshold.SizeIdleTimer.Time);
      break;
    case group::kImmediately:
      break;
  }
  return plan;
}

std::int64_t SendoutControl::sizeLimit() const {
  const std::int64_t cap = Conf.Threshold.GetMaxSize();
  if (sendOutMode == group::kByTime) return cap;
  return Conf.Threshold.Size <= cap ? Conf.Threshold.Size : cap;
}

std::int64_t SendoutControl::nowNanoseconds() const {
  return std::chrono::duration_cast<Duration>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void SendoutControl::Start() {
  task::ContextPtr context;
  {
    std::lock_guard state(stateMutex_);
    if (started_ || stopped_) return;
    started_ = true;
    ctx_ = task::Context::WithCancel(task::Context::Background());
    context = ctx_;
    wg_.add(1);
  }
  const Plan plan = this->plan();
  latestEnable.store(plan.latest);
  Conf.Threshold.Size = sizeLimit();
  sizeLimit_.store(Conf.Threshold.Size);
  checkPoint_.store(0);
  if (plan.timer) timer_.emplace(*plan.timer);
  run(context, plan);
  wg_.done();
}

void SendoutControl::run(const task::ContextPtr& context, const Plan& plan) {
  std::jthread timer_task;
  if (timer_) {
    timer_task = std::jthread([this, context] { timerHandler(context); });
  }
  while (true) {
    auto list = queue_.Pop(context);
    // Stop drops what is still queued: formatting it would only meet the ended context.
    if (!list || context->done()) {
      Log.Debug("outputservice exit");
      break;
    }
    if (const std::size_t waiting = queue_.Count(); waiting > kQueueWarnLevel) {
      Log.Warnf("buffer is almost full(%d/%d)", waiting, kQueueCapacity);
    }
    try {
      auto items = format_.InputItems(std::move(*list), true, context);
      if (!items) continue;
      processBatch(context, std::move(*items), plan.sendAfterBatch);
    } catch (const std::exception& error) {
      // One bad batch (or a send function that threw) costs that batch only.
      Log.Errorf("process batch failed, err:%s", error.what());
    }
  }
  // The timer task ends with the context, which only Stop cancels.
  context->wait();
}

void SendoutControl::processBatch(const task::ContextPtr& context, std::vector<AppendDataType> items,
                                  bool send_after) {
  std::lock_guard guard(lock_);
  for (auto& item : items) {
    bool reinsert = false;
    while (!context->done()) {
      if (!format_.InputItemCheck(item, reinsert)) break;
      if (auto appended = format_.Append(item); !appended) {
        Log.Errorf("append item failed, err:%s", appended.error().message());
        break;
      }
      const std::int64_t count = tagCount_.fetch_add(1) + 1;
      if (sendOutMode == group::kImmediately) {
        flush(context, false, false);
        break;
      }
      const std::int64_t check_point = checkPoint_.load();
      if (check_point != 0 && count < check_point) break;
      FlushDataType body = format_.Bytes();
      if (!format_.IsFull(body)) {
        format_.SaveLastData(std::move(body));
        break;
      }
      if (count < 2) {
        // The item alone exceeds the limit: it goes out by itself.
        flush(context, false, false);
        break;
      }
      if (lastDataLen_.load() == 0) {
        format_.SaveLastData(std::move(body));
        break;
      }
      // The kept body goes out without this item, which then starts the next body.
      const std::int64_t sent = tagCount_.fetch_sub(1) - 1;
      flush(context, true, false);
      sizeCheckPointUpdate(sent);
      reinsert = true;
    }
  }
  if (send_after && !context->done()) flush(context, false, false);
}

void SendoutControl::timerHandler(const task::ContextPtr& context) {
  timer_->Reset();
  while (timer_->Wait(context)) {
    try {
      std::lock_guard guard(lock_);
      // Stop drops whatever is buffered: a tick that lost the race with it sends nothing.
      if (context->done()) break;
      timer_->Reset();
      lastTimeout_.store(nowNanoseconds());
      const std::int64_t count = tagCount_.load();
      flush(context, false, true);
      timeCheckPointUpdate(count);
    } catch (const std::exception& error) {
      Log.Errorf("timer send failed, err:%s", error.what());
    }
  }
}

void SendoutControl::flush(const task::ContextPtr& context, bool use_last, bool from_timer) {
  struct TimerRestart {
    SendTimer* timer;
    ~TimerRestart() {
      if (timer) timer->Reset();
    }
  } restart{timer_ && !from_timer ? &*timer_ : nullptr};

  FlushDataType body;
  if (latestEnable.load()) {
    if (auto items = format_.InputItems(format_.GetLatestRecord(), false, context)) {
      for (const auto& item : *items) {
        if (auto appended = format_.Append(item); !appended) {
          Log.Errorf("append item failed, err:%s", appended.error().message());
        }
      }
    }
    body = format_.Bytes();
  } else {
    body = format_.GetFlushData(use_last);
  }
  Log.Debugf("tag count: %d/%d, buffer size: %d/%d", tagCount_.load(), checkPoint_.load(), body.size(),
             Conf.Threshold.Size);
  // Emptiness is judged before the send-out format, so a format that wraps every body never turns
  // an empty period into a message.
  if (format_.IsEmpty(body)) {
    Log.Debug("buffer empty, skip flush");
    return;
  }
  const auto body_size = static_cast<std::int64_t>(body.size());
  FlushDataType formatted = format_.PreSendHandle(std::move(body), context);
  // Stop drops whatever is buffered, a body whose send-out format it cut short included.
  if (context->done()) return;
  auto reset = [this] {
    tagCount_.store(0);
    lastDataLen_.store(0);
    format_.Reset();
  };
  if (format_.IsEmpty(formatted)) {
    // Keeping the buffer would send the same items into the same empty result for ever.
    Log.Debug("sendout format gave an empty body, skip flush");
    reset();
    return;
  }
  if (Conf.MinPublishInterval > 0) {
    const auto least = std::chrono::duration_cast<Duration>(timeUnit_ * PeriodSeconds(Conf.MinPublishInterval));
    // Measured on the monotonic clock, so a change of the wall clock neither stalls nor hurries it.
    if (lastUploadSteady_) {
      const auto since = std::chrono::steady_clock::now() - *lastUploadSteady_;
      if (since < least && context->wait_for(least - since)) return;  // stopped while waiting: dropped
    }
  }
  lastUploadSteady_ = std::chrono::steady_clock::now();
  lastUploadTime_.store(nowNanoseconds());
  lastUploadSize_.store(body_size);
  format_.Out(formatted);
  reset();
}

void SendoutControl::sizeCheckPointUpdate(std::int64_t count) {
  const std::int64_t current = checkPoint_.load();
  const std::int64_t wanted = count - 5;
  if (wanted < current || current <= 0) {
    const std::int64_t value = wanted < 0 ? 0 : wanted;
    if (value != current) {
      checkPoint_.store(value);
      Log.Debugf("size check point update: %d", value);
    }
  }
}

void SendoutControl::timeCheckPointUpdate(std::int64_t count) {
  const std::int64_t current = checkPoint_.load();
  const std::int64_t wanted = count - 5;
  if (wanted > current || current <= 0) {
    const std::int64_t value = wanted < 0 ? 0 : wanted;
    if (value != current) {
      checkPoint_.store(value);
      Log.Debugf("time check point update: %d", value);
    }
  }
}

Result<> SendoutControl::Stop() {
  std::lock_guard stopping(stopMutex_);
  if (stopDone_) return {};
  task::ContextPtr context;
  bool started = false;
  {
    std::lock_guard state(stateMutex_);
    stopped_ = true;
    started = started_;
    context = ctx_;
  }
  if (started) {
    context->cancel();
    wg_.wait();
    Log.Debug("timer stopped");
  }
  format_.Deinit();
  Log.Debug("formater stopped");
  stopDone_ = true;
  return {};
}

}  // namespace voq::internal::messages::output
