#pragma once
// A message group's byte-count input. While it runs the worker asks every cloud connection for a
// monitor report each second; from the reports the input counts, per connection other than the
// group's own, the size of each delivered message that was the connection's last one at the time
// of a report, and every interval it pushes one "outputBytes" record per connection with the bytes
// counted since the previous record.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/messages/output/service.h"
#include "internal/task/context.h"
#include "internal/util/log.h"
#include "pkg/ipc/msg.h"
#include "types/types.h"

namespace voq::internal::messages::remotectrl {

using Time = std::chrono::system_clock::time_point;

struct outputRecord {
  std::int64_t size = 0;  // bytes counted since the last record
  Time outTime{};         // the time of the last message counted, or when the connection was first seen
};

class remoteMonitor {
 public:
  // Room for monitor collections between the worker's feeder and the counting task.
  static constexpr std::size_t kChannelSize = 100;
  // The period of the records when the group's interval is 0: the worker's reports come each
  // second, so a shorter period would only repeat them.
  static constexpr std::chrono::seconds kDefaultInterval{1};

  // outq is the group's queue, which outlives the input; worker must outlive it too.
  remoteMonitor(output::RecordQueue& outq, util::Entry log, types::RemoteWorker& worker, std::string selfConnID);
  remoteMonitor(const remoteMonitor&) = delete;
  remoteMonitor& operator=(const remoteMonitor&) = delete;
  ~remoteMonitor();

  // Feeds, counts and emits every interval seconds until Stop; returns only then.
  void Run(std::int64_t interval);
  // Ends Run and its tasks and waits for them. Later calls do nothing.
  void Stop();

 private:
  // Counts every collection that arrives on the channel.
  void process(types::MonitorChannel& channel);
  // Counts one collection.
  void count(const std::vector<pkg::ipc::MonitorResponse>& reports);
  // Emits the records every period.
  void out(std::chrono::seconds period);

  const util::Entry log;
  output::RecordQueue& Outq;
  const task::ContextPtr ctx;
  types::RemoteWorker& worker;
  const std::string selfConnID;
  std::map<std::string, outputRecord> records;
  std::mutex mutex;  // guards records; held while a list of records is pushed

  // Run's life, for Stop.
  std::mutex life_mutex_;
  std::condition_variable life_changed_;
  bool running_ = false;
  bool stopped_ = false;
};

}  // namespace voq::internal::messages::remotectrl
