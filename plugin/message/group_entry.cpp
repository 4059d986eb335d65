/*
 * Runs one message group from the wait for its connection to the end of its tasks. init sets up
 * the run and must come before launch, which runs start in a task of its own; start builds the
 * output service, then the inputs that feed its queue, and finished bodies come back through send
 * to the IPC client. stop cancels the context, joins the start task and then shuts down what start
 * built. The monitor reads the configuration, the state and the output service under mutex_; the
 * run's other fields rely on init, launch and stop not overlapping.
 */
#include "plugin/message/group_entry.h"

#include "internal/base/text.h"
#include "internal/gofmt/gofmt.h"
#include "internal/messages/group/message_id.h"
#include "internal/messages/tagservice/tag_entry.h"
#include "internal/util/jobs.h"
#include "internal/util/settings.h"
#include "pkg/ipc/connection.h"
#include "pkg/ipc/metadata.h"
#include "plugin/message/format_check.h"

namespace voq::plugin::message {

using internal::task::Context;
using namespace std::chrono_literals;
namespace group = internal::messages::group;
namespace tagservice = internal::messages::tagservice;

namespace {

// How often a stop closes the client again while the start still waits in its connect: a close
// that comes just before the connect begins is undone by it.
constexpr auto kConnectInterruptPeriod = 100ms;

}  // namespace

GroupEntry::GroupEntry(ConfEntry conf) : conf_(std::move(conf)) {}

// The group's tasks hold this and raw pointers to the inputs, so they must have ended before the
// members are destroyed.
GroupEntry::~GroupEntry() {
  stop();
}

ConfEntry GroupEntry::Conf() const {
  std::lock_guard lock(mutex_);
  return conf_;
}

// Changes the stored configuration alone: a run under way keeps the id that init gave it.
void GroupEntry::SetID(std::int64_t value) {
  std::lock_guard lock(mutex_);
  conf_.ID = value;
}

std::string GroupEntry::State() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void GroupEntry::setState(const char* state) {
  std::lock_guard lock(mutex_);
  state_ = state;
}

std::shared_ptr<internal::messages::output::Service> GroupEntry::Output() const {
  std::lock_guard lock(mutex_);
  return outsvc_;
}

// Configuration and state are copied under one lock and so belong together; the counters are read
// afterwards and may be slightly newer. The first lock ends before Output is called, because
// Output locks the same non-recursive mutex. The shared pointer keeps the service alive while it
// is read, even if a new run replaces it.
GroupMonitor GroupEntry::Monitor() const {
  GroupMonitor view;
  {
    std::lock_guard lock(mutex_);
    view.conf = conf_;
    view.state = state_;
  }
  const auto service = Output();
  if (service) {
    view.queue_count = static_cast<std::int64_t>(service->GetQueue().Count());
    view.tag_count = service->GetTagCount();
    view.last_data_len = service->GetLastDataLen();
    view.last_upload_size = service->GetLastUploadSize();
    view.last_upload_time = service->GetLastUploadTime();
    view.last_timeout = service->GetLastTimeout();
  }
  return view;
}

bool GroupEntry::hasProvider(const char* provider) const {
  return run_.Tags.contains(provider);
}

// Any provider other than events counts, so a selection with just the remote control provider
// starts the tag service beside the remote monitor.
bool GroupEntry::hasTagInput() const {
  for (const auto& [provider, sources] : run_.Tags) {
    if (provider != tagservice::kEventsProvider) return true;
  }
  return false;
}

void GroupEntry::init(const std::string& connection_id, std::int64_t group_id, types::RemoteWorker& remote_worker,
                      const GroupOptions& options) {
  // Must come first: the tasks of a former run still read the fields that are replaced below.
  if (running_) stop();
  connID = connection_id;
  id = group_id;
  name = internal::gofmt::Sprintf("message-group:%s:%d", connID, id);
  mid = 0;
  const internal::util::Entry base = options.new_log ? options.new_log() : internal::util::LogNew();
  log = base.WithField("origin", name);
  worker = &remote_worker;
  timings_ = options.timings;
  {
    // The monitor shows the cap of the group's connection.
    std::lock_guard lock(mutex_);
    conf_.Threshold.SetMaxSize(connID);
  }
  // The previous run's parts have ended with its stop; its output service stays readable by the
  // monitor until this run builds a new one.
  ts.reset();
  events.reset();
  remote.reset();
  client = std::make_unique<pkg::ipc::Client>(internal::util::GetCloudSetting().RemoteCtrlUnixSock, base);
  // Conf locks mutex_ again, so the block above must have released it, and the copy already holds
  // the new size cap.
  run_ = Conf();
  properties = run_.Properties;
  // The built-in layout's own jq text runs as the built-in layout, which also writes milliseconds
  // in the time stamps. Only this run's copy changes: the stored group keeps what was sent.
  if (run_.Format == kDefaultFormat) run_.Format.clear();
}

void GroupEntry::launch() {
  if (running_) stop();
  running_ = true;
  ctx = Context::WithCancel(Context::Background());
  startDone_ = Context::WithCancel(Context::Background());
  startTask_ = std::jthread([this, done = startDone_] {
    // An exception leaving the thread function would end the process. Caught and logged here, it
    // still lets done be canceled, which the loop in stop waits for.
    try {
      start();
    } catch (const std::exception& error) {
      log.Errorf("start failed, err:%s", error.what());
    }
    done->cancel();
  });
}

// An exception ends this part alone; the others run on until stop. The part's name is kept as a
// bare pointer, so it must outlive the task, as string literals do.
void GroupEntry::spawnPart(const char* part, std::function<void()> fn) {
  wg.spawn([this, part, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& error) {
      log.Errorf("%s failed, err:%s", part, error.what());
    }
    log.Debugf("%s state: stopped", part);
  });
}

void GroupEntry::start() {
  // The connection's cap on a body, which the output service reads from the configuration.
  run_.Threshold.SetMaxSize(connID);
  log.Info("waiting target connection ready");
  setState(kStateWaiting);
  while (!worker->GetClientPool().Get(connID)) {
    // A cancel ends this wait early. The state is then still waiting, which tells stop that there
    // is nothing to shut down.
    if (ctx->wait_for(timings_.lookup)) return;
  }
  if (ctx->done()) return;
  log.Info("next state connection ready");
  // Set before the connect, so a stop during or after a failed connect still goes through the
  // shutdown jobs.
  setState(kStateReady);

  connecting_ = true;
  const auto connected = client->Connect({{pkg::ipc::kMetadataType, {pkg::ipc::kTypePlugin}},
                                          {pkg::ipc::kMetadataOrigin, {name}},
                                          {pkg::ipc::kMetadataConnectionID, {connID}}},
                                         timings_.connect_retry);
  connecting_ = false;
  if (!connected || ctx->done()) return;

  log.Info("outputservice state: running");
  // Built before the inputs, which are handed a reference to its queue.
  std::shared_ptr<internal::messages::output::Service> service =
      internal::messages::output::JSONNew([this](const std::string& body) { send(body); }, log, run_);
  {
    std::lock_guard lock(mutex_);
    outsvc_ = service;
  }
  auto& queue = service->GetQueue();
  // The task holds its own reference to the service, while the input tasks below use raw pointers:
  // their owners are reset in init, after stop has joined the tasks.
  spawnPart("outputservice", [service] { service->Start(); });

  if (hasTagInput()) {
    log.Info("tagservice state: running");
    ts = std::make_unique<internal::messages::tags::TagsEntry>(queue, log, run_.Tags, name);
    spawnPart("tagservice", [input = ts.get(), interval = run_.Interval] { input->Run(interval); });
  }
  if (hasProvider(tagservice::kEventsProvider)) {
    log.Info("events state: running");
    events = std::make_unique<internal::messages::events::Context>(run_.Tags, name, queue, log, connID);
    spawnPart("events", [input = events.get(), interval = run_.Interval] { input->Run(interval); });
  }
  if (hasProvider(tagservice::kRemoteCtrlProvider)) {
    log.Info("remotectl state: running");
    remote = std::make_unique<internal::messages::remotectrl::remoteMonitor>(queue, log, *worker, connID);
    spawnPart("remotectl", [input = remote.get(), interval = run_.Interval] { input->Run(interval); });
  }
  // A plain sleep that a cancel does not shorten: with the default 3000 ms, a stop arriving after
  // 1000 ms waits about 2000 ms more.
  std::this_thread::sleep_for(timings_.settle);
}

void GroupEntry::stop() {
  // Makes a repeated stop harmless, and protects a group never launched, whose ctx and startDone_
  // are still null.
  if (!running_) return;
  log.Info("stopping");
  ctx->cancel();
  while (!startDone_->wait_for(kConnectInterruptPeriod)) {
    if (connecting_) (void)client->Disconnect();
  }
  // From here on the start task can no longer build parts, so ts, events and remote can be read
  // without a lock.
  startTask_.join();
  log.Info("main function stopped, start shutdown process");

  // A start that ended while waiting for its connection built nothing and skips these jobs. Ready
  // does not mean that all parts exist, hence the null checks inside the jobs.
  if (State() == kStateReady) {
    const auto service = Output();
    internal::util::Jobs jobs;
    // The client first: a send under way then fails at once instead of waiting to reconnect, and
    // the output service's stop, which waits for it, returns.
    jobs.Tasks.push_back({"stop ipc connection", [this] { return client->Disconnect(); }, nullptr});
    jobs.Tasks.push_back({"stop output control service",
                          [service]() -> Result<> { return service ? service->Stop() : Result<>{}; }, nullptr});
    jobs.Tasks.push_back({"stop tag service",
                          [this]() -> Result<> {
                            if (ts) ts->Stop();
                            return {};
                          },
                          [this] { return hasTagInput(); }});
    jobs.Tasks.push_back({"stop event service",
                          [this]() -> Result<> {
                            if (events) events->Stop();
                            return {};
                          },
                          [this] { return hasProvider(tagservice::kEventsProvider); }});
    jobs.Tasks.push_back({"stop remote monitor service",
                          [this]() -> Result<> {
                            if (remote) remote->Stop();
                            return {};
                          },
                          [this] { return hasProvider(tagservice::kRemoteCtrlProvider); }});
    jobs.Run(log, false);
  }
  // The inputs push into the output service's queue: the service lives on past them.
  wg.join();
  // Shown once the tasks have ended, so a monitor that reads exited sees a group with nothing left
  // running.
  setState(kStateExited);
  log.Info("stopped");
  running_ = false;
}

void GroupEntry::send(const std::string& body) {
  // Bodies under three bytes hold no data, such as {} or [] with two; they are dropped before the
  // counter moves and use up no message id.
  if (body.size() < 3) {
    log.Warn("data empty," + body);
    return;
  }
  // The counter moves before the send, so a failed send uses up its id. The failure is logged and
  // the body is not sent again from here.
  mid = group::NextMessageCounter(mid);
  const std::int64_t message_id = group::MessageID(id, mid);
  if (auto sent = client->SendMsg(message_id, group::CreationTime(), properties, run_.Topic, body); !sent) {
    log.Warnf("send MID:%d, data:%s, err:%v", mid, internal::base::ClipForLog(body), sent.error());
  }
}

}  // namespace voq::plugin::message
