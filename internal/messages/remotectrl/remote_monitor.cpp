/*
 * Turns the worker's reports about connections into periodic lists of byte counts. Run starts two
 * threads, one in which the worker fills a bounded channel and one that drains it into the records
 * map through count, while the calling thread pushes the map's contents to the queue and zeroes
 * the sizes. One mutex guards the map and another the run flags, so Stop can wait for Run without
 * touching the counts. Run returns at once when it is already running or when Stop came first.
 */
#include "internal/messages/remotectrl/remote_monitor.h"

#include <exception>
#include <thread>

#include "internal/gofmt/gofmt.h"
#include "internal/messages/timetext/rfc3339.h"

namespace voq::internal::messages::remotectrl {
namespace {

constexpr const char* kProvider = "remote-ctrl";
constexpr const char* kTagName = "outputBytes";
constexpr const char* kConnectionType = "connection";
constexpr const char* kSizeItem = "last D2C message size";
constexpr const char* kStateItem = "last D2C message state";
constexpr const char* kDelivered = "success";

// Rounds down to whole seconds, the resolution at which count tells messages apart: 22:13:20.2 and
// 22:13:20.9 are the same time here.
std::int64_t Seconds(Time time) {
  return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace

remoteMonitor::remoteMonitor(output::RecordQueue& outq, util::Entry entry, types::RemoteWorker& remote_worker,
                             std::string self_connection_id)
    : log(std::move(entry)),
      Outq(outq),
      ctx(task::Context::WithCancel(task::Context::Background())),
      worker(remote_worker),
      selfConnID(std::move(self_connection_id)) {}

remoteMonitor::~remoteMonitor() {
  Stop();
}

void remoteMonitor::Run(std::int64_t interval) {
  {
    std::lock_guard lock(life_mutex_);
    if (running_ || stopped_) return;
    running_ = true;
  }
  {
    // Declared before the threads that use it, so it is destroyed after their destructors have
    // joined them at the end of this block.
    types::MonitorChannel channel(kChannelSize);
    // Both tasks end with the context, which only Stop ends; out() returns only then too.
    std::jthread feeder([this, &channel] {
      try {
        worker.RemoteMonitor(ctx, channel);
      } catch (const std::exception& fault) {
        log.Errorf("monitor feeder failed, err:%s", fault.what());
      }
    });
    std::jthread counter([this, &channel] { process(channel); });
    out(interval > 0 ? std::chrono::seconds(interval) : kDefaultInterval);
  }
  std::lock_guard lock(life_mutex_);
  running_ = false;
  // Notified with the lock held: a waiting Stop may be called from the destructor, and it cannot
  // return and let the condition variable go until the lock is released.
  life_changed_.notify_all();
}

void remoteMonitor::Stop() {
  std::unique_lock lock(life_mutex_);
  // Set before the context is cancelled, so a Run that has not begun yet returns without starting
  // its threads.
  stopped_ = true;
  lock.unlock();
  ctx->cancel();
  lock.lock();
  life_changed_.wait(lock, [&] { return !running_; });
}

void remoteMonitor::process(types::MonitorChannel& channel) {
  while (auto reports = channel.Pop(ctx)) {
    // Caught inside the loop, so a collection that fails costs only itself and the next one is
    // still counted.
    try {
      count(*reports);
    } catch (const std::exception& fault) {
      log.Errorf("monitor count failed, err:%s", fault.what());
    }
  }
}

void remoteMonitor::count(const std::vector<pkg::ipc::MonitorResponse>& reports) {
  std::map<std::string, outputRecord> fresh;
  for (const auto& report : reports) {
    if (report.type() != kConnectionType || report.name() == selfConnID) continue;
    std::int64_t size = 0;
    std::string time_text;
    bool delivered = false;
    for (const auto& item : report.items()) {
      if (item.name() == kSizeItem) {
        size = item.intdata();
        time_text = item.description();
      } else if (item.name() == kStateItem) {
        delivered = item.stringdata() == kDelivered;
      }
    }
    // The default for a connection without a countable message: size 0 at the present time. It
    // brings a new connection into the records but changes nothing for a known one.
    outputRecord record{0, std::chrono::system_clock::now()};
    if (size != 0 && delivered) {
      if (auto time = timetext::ParseRFC3339(time_text)) {
        record = {size, *time};
      } else {
        log.Warnf("monitor get incorrect metric time format:%+v", time_text);
      }
    }
    fresh[report.name()] = record;
  }

  std::lock_guard lock(mutex);
  if (fresh.size() != records.size())
    std::erase_if(records, [&](const auto& kept) { return !fresh.contains(kept.first); });
  for (const auto& [id, seen] : fresh) {
    auto kept = records.find(id);
    // A report repeats the last message until a newer one replaces it, so only a later second
    // counts. With 100 bytes kept at 22:13:20, the same report again is skipped, while 250 bytes
    // at 22:13:25 are added. Size 0 is skipped too, or its present time would replace the kept one
    // and hide later messages with older stamps.
    if (kept != records.end() && (Seconds(seen.outTime) <= Seconds(kept->second.outTime) || seen.size == 0)) continue;
    outputRecord& record = records[id];
    record.size += seen.size;
    record.outTime = seen.outTime;
  }
}

void remoteMonitor::out(std::chrono::seconds period) {
  while (!ctx->done()) {
    const auto began = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex);
      const Time now = std::chrono::system_clock::now();
      std::vector<tagservice::TagfResponse> list;
      list.reserve(records.size());
      for (auto& [id, record] : records) {
        tagservice::TagfResponse tag;
        tag.PrvdName = kProvider;
        tag.SrcName = id;
        tag.TagName = kTagName;
        tag.Value = record.size;
        tag.Ts = timetext::WholeSecondsMicros(record.size == 0 ? now : record.outTime);
        list.push_back(std::move(tag));
        // Only the size starts afresh; outTime stays, so count still recognises a message that was
        // already emitted.
        record.size = 0;
      }
      // Still under the lock: counting waits while the queue is full.
      if (!Outq.PushCtx(ctx, std::move(list))) break;
    }
    const auto cost = std::chrono::steady_clock::now() - began;
    // The cost includes the time spent blocked on a full queue. With a period of 1 s, a cost of
    // 0.2 s leaves a wait of 0.8 s, and a cost of 1.5 s starts the next list at once.
    if (cost > period) {
      log.Warnf("monitor interval(%v) <= cost(%v)", period, cost);
      continue;
    }
    ctx->wait_for(period - cost);
  }
}

}  // namespace voq::internal::messages::remotectrl
