#pragma once
// The send-out control of a group's output service: it owns the queue, the timer, the lock and the
// counters, and decides when a body goes out and what it holds. The body itself comes from the
// format (formatInterface), which is the object that derives from this one.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/messages/group/conf_entry.h"
#include "internal/messages/group/modes.h"
#include "internal/messages/output/format_interface.h"
#include "internal/messages/output/send_timer.h"
#include "internal/messages/output/service.h"
#include "internal/task/context.h"
#include "internal/task/wait_group.h"
#include "internal/util/log.h"

namespace voq::internal::messages::output {

// The last value of one tag, for the on-change filter.
struct dataRecord {  // NOLINT(readability-identifier-naming)
  std::uint64_t Ts = 0;
  nlohmann::json Value;
};

// A body is full when its length plus this exceeds the size limit: room for the message's
// envelope.
inline constexpr std::int64_t kEnvelopeReserve = 36;
// Above this many waiting lists the main loop warns that the queue is almost full.
inline constexpr std::size_t kQueueWarnLevel = 900;

class SendoutControl : public Service {
 public:
  ~SendoutControl() override;

  [[nodiscard]] std::int64_t GetLastDataLen() const override { return lastDataLen_.load(); }
  [[nodiscard]] TimePoint GetLastTimeout() const override { return TimePoint(Duration(lastTimeout_.load())); }
  [[nodiscard]] std::int64_t GetLastUploadSize() const override { return lastUploadSize_.load(); }
  [[nodiscard]] TimePoint GetLastUploadTime() const override { return TimePoint(Duration(lastUploadTime_.load())); }
  RecordQueue& GetQueue() override { return queue_; }
  [[nodiscard]] std::int64_t GetTagCount() const override { return tagCount_.load(); }
  void Start() override;
  Result<> Stop() override;

  // While the tag count is below it, items are merged without measuring the body; 0: every item
  // is measured.
  [[nodiscard]] std::int64_t GetCheckPoint() const { return checkPoint_.load(); }
  // The size limit that bodies are measured against (valid once Start has begun).
  [[nodiscard]] std::int64_t GetSizeLimit() const { return sizeLimit_.load(); }

 protected:
  SendoutControl(group::ConfEntry conf, util::Entry log, formatInterface& format, std::chrono::nanoseconds time_unit);

  // The service's own copy of the group configuration.
  group::ConfEntry Conf;
  // Latest-value gathering is on (set by Start).
  std::atomic<bool> latestEnable{false};
  const group::SamplingCode SamplingMode;
  const group::SendOutCode sendOutMode;
  const util::Entry Log;
  // The last value of each tag; used by the main loop only.
  std::map<std::string, dataRecord, std::less<>> DataMem;

  // The limit that IsFull measures against.
  std::atomic<std::int64_t> sizeLimit_{0};
  std::atomic<std::int64_t> lastDataLen_{0};

 private:
  using Duration = TimePoint::duration;

  // The timer's period and whether each batch is sent at once, from the modes.
  struct Plan {
    std::optional<std::chrono::nanoseconds> timer;
    bool latest = false;
    bool sendAfterBatch = false;
  };
  [[nodiscard]] Plan plan() const;
  [[nodiscard]] std::int64_t sizeLimit() const;

  void run(const task::ContextPtr& context, const Plan& plan);
  // One list from the queue, under the lock.
  void processBatch(const task::ContextPtr& context, std::vector<AppendDataType> items, bool send_after);
  void timerHandler(const task::ContextPtr& context);
  // Sends the buffer (or the last fitting body); lock_ held.
  void flush(const task::ContextPtr& context, bool use_last, bool from_timer);
  void sizeCheckPointUpdate(std::int64_t count);
  void timeCheckPointUpdate(std::int64_t count);
  [[nodiscard]] std::int64_t nowNanoseconds() const;

  formatInterface& format_;
  const std::chrono::nanoseconds timeUnit_;
  RecordQueue queue_{kQueueCapacity};
  std::optional<SendTimer> timer_;

  std::atomic<std::int64_t> lastTimeout_{0};
  std::atomic<std::int64_t> lastUploadTime_{0};
  // The same moment on the monotonic clock, for the least publish interval; under lock_.
  std::optional<std::chrono::steady_clock::time_point> lastUploadSteady_;
  std::atomic<std::int64_t> lastUploadSize_{0};
  std::atomic<std::int64_t> tagCount_{0};
  std::atomic<std::int64_t> checkPoint_{0};

  // Serialises the processing of a batch and the timer's sends.
  std::mutex lock_;

  // Start and Stop meet here.
  std::mutex stateMutex_;
  task::ContextPtr ctx_;
  bool started_ = false;
  bool stopped_ = false;
  task::WaitGroup wg_;
  std::mutex stopMutex_;
  bool stopDone_ = false;
};

}  // namespace voq::internal::messages::output
