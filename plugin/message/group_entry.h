#pragma once
// One message group at run time. Once its connection is registered with the worker, the group
// opens its own IPC client, builds its output service and starts the inputs that its selection
// asks for; every body the output service finishes goes out on the group's Message stream with a
// message id and a creation time in milliseconds.
//
// init, launch and stop are called by the group's controller, one at a time; the monitor reads
// the configuration, the state and the output service's counters from other threads at any time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/messages/events/context.h"
#include "internal/messages/group/conf_entry.h"
#include "internal/messages/output/service.h"
#include "internal/messages/remotectrl/remote_monitor.h"
#include "internal/messages/tags/tags_entry.h"
#include "internal/task/context.h"
#include "internal/task/task_group.h"
#include "internal/util/log.h"
#include "pkg/ipc/client.h"
#include "types/types.h"

namespace voq::plugin::message {

using internal::messages::group::ConfEntry;

// The waits of a start; tests shorten them.
struct GroupTimings {
  // Between two looks for the connection in the worker's table.
  std::chrono::milliseconds lookup{3000};
  // Between two tries to open the group's IPC streams.
  std::chrono::milliseconds connect_retry{3000};
  // The pause that ends a start, once everything runs; a stop waits for it.
  std::chrono::milliseconds settle{3000};
};

struct GroupOptions {
  GroupTimings timings;
  // The logger a group adds its origin to; the agent's logger when unset.
  std::function<internal::util::Entry()> new_log;
};

// The group's state texts: empty before the first start.
inline constexpr const char* kStateWaiting = "waiting";
inline constexpr const char* kStateReady = "ready";
inline constexpr const char* kStateExited = "exited";

// What the plugin's monitor shows of a group.
struct GroupMonitor {
  using TimePoint = std::chrono::system_clock::time_point;
  ConfEntry conf;
  std::string state;
  // The output service's counters; zero (and the epoch) before it was first built.
  std::int64_t queue_count = 0;
  std::int64_t tag_count = 0;
  std::int64_t last_data_len = 0;
  std::int64_t last_upload_size = 0;
  TimePoint last_upload_time{};
  TimePoint last_timeout{};
};

class GroupEntry {
 public:
  explicit GroupEntry(ConfEntry conf);
  GroupEntry(const GroupEntry&) = delete;
  GroupEntry& operator=(const GroupEntry&) = delete;
  // Stops a group that still runs.
  ~GroupEntry();

  // The configuration, as stored.
  [[nodiscard]] ConfEntry Conf() const;
  void SetID(std::int64_t id);
  [[nodiscard]] std::string State() const;
  [[nodiscard]] GroupMonitor Monitor() const;
  // The output service of the latest run; none before the first one got that far.
  [[nodiscard]] std::shared_ptr<internal::messages::output::Service> Output() const;

  // Prepares a start: the name, a new IPC client, the message counter at 0. A group still running
  // is stopped first.
  void init(const std::string& connID, std::int64_t id, types::RemoteWorker& worker, const GroupOptions& options);
  // Runs start in the group's own task and returns at once.
  void launch();
  // The start's steps: wait for the connection, connect, build the output service, start the inputs.
  void start();
  // Ends the start (interrupting its waits), then, when the group got as far as its connection,
  // closes the client, stops the output service and the inputs, and waits for their tasks.
  void stop();
  // The output service's send function.
  void send(const std::string& body);

 private:
  void setState(const char* state);
  // Runs fn in a task of the group's own, between two debug lines naming the part.
  void spawnPart(const char* name, std::function<void()> fn);
  [[nodiscard]] bool hasTagInput() const;
  [[nodiscard]] bool hasProvider(const char* provider) const;

  // Guards conf_, state_ and outsvc_: what the monitor reads.
  mutable std::mutex mutex_;
  ConfEntry conf_;
  std::string state_;
  std::shared_ptr<internal::messages::output::Service> outsvc_;

  // Set by init; read by the start task, the parts and stop, which init never overlaps.
  std::string connID;
  std::string name;
  std::int64_t id = 0;
  // Only send changes it, under the output service's lock.
  std::int64_t mid = 0;
  types::RemoteWorker* worker = nullptr;
  GroupTimings timings_;
  ConfEntry run_;  // the configuration of this run
  std::vector<pkg::ipc::MessageProperty> properties;
  internal::util::Entry log;
  std::unique_ptr<pkg::ipc::Client> client;
  internal::task::ContextPtr ctx;

  // The start task, and its end (readyWg).
  std::jthread startTask_;
  internal::task::ContextPtr startDone_;
  // The start waits in the client's Connect: a stop closes the client to end it.
  std::atomic<bool> connecting_{false};
  // Between launch and the end of stop.
  bool running_ = false;

  // The inputs, made by the start task.
  std::unique_ptr<internal::messages::tags::TagsEntry> ts;
  std::unique_ptr<internal::messages::events::Context> events;
  std::unique_ptr<internal::messages::remotectrl::remoteMonitor> remote;
  // The output and input tasks (wg).
  internal::task::TaskGroup wg;
};

}  // namespace voq::plugin::message
