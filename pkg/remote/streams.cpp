// The worker's side of the IPC streams: connection registration and message forwarding, the
// desired and reported relay, and monitor reports.
#include <grpcpp/alarm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/gofmt/gofmt.h"
#include "pkg/ipc/call_context.h"
#include "pkg/ipc/control.h"
#include "pkg/ipc/metadata.h"
#include "pkg/ipc/stream_core.h"
#include "pkg/ipc/stream_error.h"
#include "pkg/ipc/stream_slot.h"
#include "pkg/remote/monitor.h"
#include "pkg/remote/worker.h"

namespace voq::pkg::remote {

using internal::gofmt::Sprintf;
using namespace std::chrono_literals;

namespace {

grpc::Status Refused(const std::string& text) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, text);
}

constexpr const char* kMissingMetadata = "stream metadata must carry \"type\" and \"connectionid\"";

// Logs a line when the handler returns.
struct LeaveLine {
  const internal::util::Entry& log;
  const char* text;
  bool armed = true;
  ~LeaveLine() {
    if (armed) log.Debug(text);
  }
};

// A receive that ended by a cancellation, as the stream handlers tell it apart from other ends:
// judged by the status code, never by the text.
bool IsCancel(const grpc::Status& status) {
  return ipc::ClassifyStreamEnd(status) == ipc::StreamEnd::kCanceled;
}

}  // namespace

// ---- The stream reactors ----
//
// The Desired and Monitor streams are reactors: they wait most of their life (for their connection
// to register, for room in the desired queue, for a report, for their end), and a reactor that
// waits holds no thread. gRPC runs the reactions on its own threads and may run a cancellation
// beside another reaction, so each reactor keeps its state under a lock, and ends its call only once
// nothing of its own is pending (a timer, a place in the desired queue's line): the reactor is
// deleted when the call is done.
//
// The Message stream stays synchronous: it carries every message of the agent, and gRPC hands each
// reaction to one of a few threads of its own before running it, which costs a relayed message
// about twice the CPU time of the synchronous handler's own loop.

template <class R, class W>
class Worker::StreamReactor : public grpc::ServerBidiReactor<R, W> {
 public:
  StreamReactor(Worker& worker, grpc::CallbackServerContext* call)
      : worker_(worker),
        md_(ipc::ReadCallMetadata(*call)),
        log_(worker.slog_.WithField("origin", md_.origin)),
        core_(std::make_shared<ipc::StreamCore<W, R>>(this, call)),
        slot_(std::make_shared<ipc::StreamSlot<W, R>>(core_)) {}

  void OnCancel() override {
    core_->OnCancel();
    std::shared_ptr<grpc::Alarm> timer;
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      if (timer_set_) timer = timer_;
    }
    // The timer's reaction comes at once, sees the cancellation and ends the stream.
    if (timer) timer->Cancel();
    Cancelled();
  }
  void OnReadDone(bool ok) override { core_->OnReadDone(ok); }
  void OnWriteDone(bool ok) override { core_->OnWriteDone(ok); }
  void OnDone() override {
    core_->OnDone();
    delete this;
  }

 protected:
  // Runs after the cancellation has been noted.
  virtual void Cancelled() {}

  [[nodiscard]] bool cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  // Ends the call; out, when given, is the debug line that tells the stream is over. Nothing of the
  // reactor may be touched afterwards: the call may be done, and the reactor deleted, at once.
  void End(grpc::Status status, const char* out = nullptr) {
    if (out != nullptr) log_.Debug(out);
    core_->Finish(std::move(status));
  }

  // Runs then after a second, or sooner when the call is cancelled (then sees cancelled()).
  void AfterASecond(std::function<void()> then) {
    {
      std::lock_guard lock(mutex_);
      if (!cancelled_) {
        timer_set_ = true;
        // A fresh alarm each time; the one whose reaction is running now (if any) goes with it.
        timer_ = std::make_shared<grpc::Alarm>();
        timer_->Set(std::chrono::system_clock::now() + std::chrono::seconds(1), [this, then = std::move(then)](bool) {
          {
            std::lock_guard fired(mutex_);
            timer_set_ = false;
          }
          then();
        });
        return;
      }
    }
    then();
  }

  // Waits for the connection's entry as the Desired and Monitor streams do: "waiting for self
  // registration..." once, then a look every second; found runs with the entry, or with none when
  // the worker or the stream ended first.
  void AwaitRegistration(std::function<void(ipc::ConnnectionCliPtr)> found, bool warned = false) {
    if (auto entry = worker_.clients_.Get(*md_.connection_id)) {
      found(std::move(entry));
      return;
    }
    if (!warned) log_.Warn("waiting for self registration...");
    if (worker_.ctx_->done() || cancelled()) {
      found(nullptr);
      return;
    }
    AfterASecond([this, found = std::move(found)]() mutable {
      if (worker_.ctx_->done() || cancelled()) {
        found(nullptr);
        return;
      }
      AwaitRegistration(std::move(found), true);
    });
  }

  Worker& worker_;
  const ipc::CallMetadata md_;
  const internal::util::Entry log_;
  const std::shared_ptr<ipc::StreamCore<W, R>> core_;
  const std::shared_ptr<ipc::StreamSlot<W, R>> slot_;

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::shared_ptr<grpc::Alarm> timer_;
  bool timer_set_ = false;
};

// A connection's Desired stream: desired documents into the desired queue, one at a time, the next
// read starting once the document is in the queue; reported documents go out on it (reportedHandler).
class Worker::DesiredReactor final : public StreamReactor<ipc::DesiredRequest, ipc::ReportedReply> {
 public:
  DesiredReactor(Worker& worker, grpc::CallbackServerContext* call) : StreamReactor(worker, call) {
    if (!md_.type || !md_.connection_id) {
      End(Refused(kMissingMetadata));
      return;
    }
    log_.Debug("twin stream in");
    if (*md_.type == ipc::kTypePlugin) {
      End(grpc::Status::OK, "twin stream out, message: plugin client no need to handle twin stream");
      return;
    }
    AwaitRegistration([this](ipc::ConnnectionCliPtr entry) {
      if (!entry) {
        End(grpc::Status::OK, kOut);
        return;
      }
      entry->DesiredStream.Store(slot_);
      log_.Info("twin stream registration success");
      ReadNext();
    });
  }

  // The document that waits for room in the desired queue.
  desiredJob pending;
  // Set when the call is cancelled: a document of a leaving stream does not join the line.
  std::atomic<bool> leaving{false};

  // The desired task has put the waiting document in the queue.
  void Admitted() {
    if (leaving) {
      Exit(ipc::CanceledStatus());
      return;
    }
    Pushed();
  }

 private:
  static constexpr const char* kOut = "twin stream out";

  void ReadNext() {
    if (!core_->Read([this](std::optional<ipc::DesiredRequest> desired) { Received(std::move(desired)); })) {
      Exit(ipc::CanceledStatus());
    }
  }

  void Received(std::optional<ipc::DesiredRequest> desired) {
    if (!desired) {
      Exit(core_->Cancelled() ? ipc::CanceledStatus() : grpc::Status::OK);
      return;
    }
    log_.Debugf("desired recv type:%s", desired->key());
    pending = desiredJob{*md_.connection_id, std::move(*desired)};
    // A full queue holds the stream up: the document waits its turn, and nothing more is read.
    switch (worker_.offerDesired(this)) {
      case DesiredOffer::kQueued:
        Pushed();
        return;
      case DesiredOffer::kLeaving:
        Exit(ipc::CanceledStatus());
        return;
      case DesiredOffer::kWaiting:
        // The desired task, or the cancellation, takes it from here: nothing of this stream may be
        // touched any more on this thread.
        return;
    }
  }

  void Pushed() {
    log_.Debugf("desired push type:%s, queue: %d/%d", pending.desired.key(), worker_.desiredQueue_.Count(),
                worker_.desiredQueue_.Capacity());
    ReadNext();
  }

  void Cancelled() override {
    leaving = true;
    // A stream waiting in line leaves it and ends; one that is not (any more) in line ends through
    // its read, or through Admitted.
    if (worker_.withdrawDesired(this)) Exit(ipc::CanceledStatus());
  }

  void Exit(const grpc::Status& ended) {
    slot_->Close();
    if (IsCancel(ended)) {
      log_.Debug("twin stream exit, message: cancel");
    } else {
      log_.Errorf("twin stream exit, err:%v", ipc::ErrorText(ended));
    }
    End(ended.ok() ? Refused(ipc::ErrorText(ended)) : ended, kOut);
  }
};

// A connection's Monitor stream: each report received replaces the connection's last one; monitor
// requests go out on it (SvcMonitor).
class Worker::MonitorReactor final : public StreamReactor<ipc::MonitorResponse, ipc::MonitorRequest> {
 public:
  MonitorReactor(Worker& worker, grpc::CallbackServerContext* call) : StreamReactor(worker, call) {
    if (!md_.type || !md_.connection_id) {
      End(Refused(kMissingMetadata));
      return;
    }
    log_.Debug("monitor stream in");
    if (*md_.type == ipc::kTypePlugin) {
      End(grpc::Status::OK, "monitor stream out, message: plugin client no need to handle monitor stream");
      return;
    }
    AwaitRegistration([this](ipc::ConnnectionCliPtr entry) {
      if (!entry) {
        End(grpc::Status::OK, kOut);
        return;
      }
      entry_ = std::move(entry);
      entry_->MonitorStream.Store(slot_);
      log_.Info("monitor stream registration success");
      ReadNext();
    });
  }

 private:
  static constexpr const char* kOut = "monitor stream out";

  void ReadNext() {
    if (!core_->Read([this](std::optional<ipc::MonitorResponse> report) { Received(std::move(report)); })) {
      Exit(ipc::CanceledStatus());
    }
  }

  void Received(std::optional<ipc::MonitorResponse> report) {
    if (!report) {
      Exit(core_->Cancelled() ? ipc::CanceledStatus() : grpc::Status::OK);
      return;
    }
    entry_->MonitorResult.Store(std::make_shared<const ipc::MonitorResponse>(std::move(*report)));
    ReadNext();
  }

  void Exit(const grpc::Status& ended) {
    entry_->MonitorResult.Store(nullptr);
    slot_->Close();
    if (ipc::ClassifyStreamEnd(ended) != ipc::StreamEnd::kEOF) {
      if (IsCancel(ended)) {
        log_.Debug("monitor stream exit, message: cancel");
      } else {
        log_.Errorf("monitor stream exit, err:%v", ipc::ErrorText(ended));
      }
    }
    End(ended.ok() ? Refused(ipc::ErrorText(ended)) : ended, kOut);
  }

  ipc::ConnnectionCliPtr entry_;
};

grpc::ServerBidiReactor<ipc::DesiredRequest, ipc::ReportedReply>* Worker::Desired(grpc::CallbackServerContext* call) {
  return new DesiredReactor(*this, call);
}

grpc::ServerBidiReactor<ipc::MonitorResponse, ipc::MonitorRequest>* Worker::Monitor(grpc::CallbackServerContext* call) {
  return new MonitorReactor(*this, call);
}

Worker::DesiredOffer Worker::offerDesired(DesiredReactor* reactor) {
  std::lock_guard lock(desiredIntake_);
  // Checked under the line's lock: a cancellation either sees the stream in line or is seen here.
  if (reactor->leaving) return DesiredOffer::kLeaving;
  if (desiredWaiters_.empty() && desiredQueue_.Pushv2(reactor->pending)) return DesiredOffer::kQueued;
  desiredWaiters_.push_back(reactor);
  return DesiredOffer::kWaiting;
}

bool Worker::withdrawDesired(DesiredReactor* reactor) {
  std::lock_guard lock(desiredIntake_);
  const auto found = std::find(desiredWaiters_.begin(), desiredWaiters_.end(), reactor);
  if (found == desiredWaiters_.end()) return false;
  desiredWaiters_.erase(found);
  return true;
}

void Worker::admitDesired() {
  std::vector<DesiredReactor*> admitted;
  {
    std::lock_guard lock(desiredIntake_);
    while (!desiredWaiters_.empty() && desiredQueue_.Pushv2(desiredWaiters_.front()->pending)) {
      admitted.push_back(desiredWaiters_.front());
      desiredWaiters_.pop_front();
    }
  }
  // Outside the lock: an admitted stream reads its next document, which may come back here.
  for (auto* reactor : admitted) reactor->Admitted();
}

grpc::Status Worker::Message(grpc::ServerContext* call,
                             grpc::ServerReaderWriter<ipc::MessageData, ipc::MessageData>* stream) {
  const auto md = ipc::ReadCallMetadata(*call);
  if (!md.type || !md.connection_id) return Refused(kMissingMetadata);
  const auto log = slog_.WithField("origin", md.origin);
  log.Debug("message stream in");
  LeaveLine out{log, "message stream out"};

  ipc::CallContext watched = ipcServer_->Watch(call);
  auto slot = std::make_shared<ipc::MessageStreamSlot>(stream, watched);
  grpc::Status status;
  if (*md.type == ipc::kTypeConnection) {
    status = connectionMessageHandler(md.origin, *md.connection_id, slot, watched.ctx());
  } else if (*md.type == ipc::kTypePlugin) {
    status = pluginMessageHandler(md.origin, *md.connection_id, slot, watched.ctx());
  } else {
    status = Refused("invalid connection type");
  }
  slot->Close();
  return status;
}

grpc::Status Worker::connectionMessageHandler(const std::string& origin, const std::string& id,
                                              const std::shared_ptr<ipc::MessageStreamSlot>& stream,
                                              const ContextPtr& stream_ctx) {
  const auto log = slog_.WithField("origin", origin);
  auto entry = std::make_shared<ipc::ConnnectionCli>(id, stream);
  if (!clients_.AddIfAbsent(entry)) {
    const std::string text = Sprintf("connectionID:%s already exist", id);
    log.Warn(text);
    return Refused(text);
  }
  // The entry's reader takes the connection's answers about the route's messages as they come, and
  // keeps the rest for the store.
  (void)entry->Reader();
  touch();
  // The stream lives until its context ends, or until the reader has read everything that the
  // connection sent before closing its sending side: a leaving connection waits for that, so that
  // nothing it handed back is still in the transport when the call ends.
  {
    const auto ended = internal::task::Context::WithCancel(stream_ctx);
    const auto read_end = stream->ReadEnd()->on_cancel([ended] { ended->cancel(); });
    ended->wait();
  }
  entry->Status = false;
  clients_.DelIfSame(id, entry);
  touch();
  // Closed before the entry may go: its reader ends with the stream, and whoever holds the entry
  // last (the store, say) never waits for a read that nothing ends.
  stream->Close();
  const std::string text = Sprintf("connectionID:%s context done, exit", id);
  log.Info(text);
  return Refused(text);
}

grpc::Status Worker::pluginMessageHandler(const std::string& origin, const std::string& id,
                                          const std::shared_ptr<ipc::MessageStreamSlot>& stream,
                                          const ContextPtr& stream_ctx) {
  const auto log = slog_.WithField("origin", origin);
  auto entry = clients_.Get(id);
  for (int count = 60; !entry;) {
    if (--count < 0) log.Fatal("app enters an irreparable state and the system starts to reboot.");
    log.Debugf("binding retry count:%v", count);
    log.Errorf("get connectionID[%s] failed, retry ...", id);
    stream_ctx->wait_for(1s);
    if (ctx_->done() || stream_ctx->done()) {
      log.Warnf("get connectionID[%s] failed, cancel because : %v", id, ctx_->done() ? ctx_->err() : stream_ctx->err());
      return grpc::Status::OK;
    }
    entry = clients_.Get(id);
  }
  log_.Infof("[origin:%s] - connected to connectionID[%s]", origin, id);

  // Messages of this stream that reached no connection: each is logged with the count so far.
  std::int64_t dropped = 0;
  const auto drop = [&](const ipc::MessageData& message, const char* why) {
    log.Warnf("drop msg, MID:%d, connectionID[%s] %s, dropped:%d", message.messageid(), id, why, ++dropped);
  };
  while (!stream_ctx->done()) {
    auto message = stream->Recv();
    if (!message) {
      auto failed = ipc::IsStreamError(message.error(), origin, "message", "exit", slog_);
      return failed ? *failed : grpc::Status::OK;
    }
    touch();
    if (ipc::IsControlWord(*message)) {
      // Taken for one of the store's or the connection's words, it would end a registration or a
      // drain: a group's message never carries one.
      drop(*message, "refused, its MessageID and Data form a control word");
      continue;
    }
    // Those fields are the worker's and the store's: a group's message is neither the route's nor a
    // stored row.
    message->clear_receipt();
    message->clear_rowid();
    // A message that its connection's leaving entry refused goes to the connection's next
    // registration: a reconnecting connection makes one within moments, and one that the service
    // connects again may take as long as its registration with the cloud.
    if (!entry) {
      // An earlier wait gave up: a message waits again only while the connection is expected back.
      entry = clients_.Get(id);
      if (!entry && (ctx_->done() || !connectionExpected(id))) {
        drop(*message, "is not registered");
        continue;
      }
    }
    // The connection may hand the message back to the store: while the store is behind with what it
    // was handed, the group waits (its stream with it). At the stop the message goes all the same.
    if (entry) (void)entry->WaitForRoom(ctx_);
    for (;;) {
      auto sent = entry ? entry->SendMessage(*message) : Fail("connection is not registered");
      if (sent) break;
      log.Infof("send msg to connectionID[%s] failed, err:%s", id, sent.error().message());
      const auto failed = std::exchange(entry, nullptr);
      for (int looks = 0; !entry; ++looks) {
        if (auto next = clients_.Get(id); next && next != failed) {
          entry = std::move(next);
        } else if ((looks >= options_.renew_looks && !connectionExpected(id)) ||
                   stream_ctx->wait_for(options_.renew_interval) || ctx_->done()) {
          break;
        }
      }
      if (!entry) {
        log.Infof("exit! because renew connectionID[%s] stream context failed", id);
        drop(*message, "did not register again");
        break;
      }
      log.Infof("renew connectionID[%s] context success", id);
    }
  }
  return grpc::Status::OK;
}

bool Worker::connectionExpected(const std::string& id) const {
  for (const auto& [name, service] : services_) {
    const auto info = service->GetInfo();
    if (info && info->Enable && std::ranges::find(info->ConnectionID, id) != info->ConnectionID.end()) return true;
  }
  return false;
}

grpc::Status Worker::UpdateState(grpc::ServerContext* call, const ipc::StateRequest* request, ipc::StateReply* reply) {
  const auto id = ipc::FirstValue(*call, ipc::kMetadataConnectionID);
  if (!id) return Refused("call metadata must carry \"connectionid\"");
  if (auto entry = clients_.Get(*id)) {
    entry->Status = request->status() == 0;
    log_.Infof("connection[%s] connection status: %v", *id, entry->Status.load());
    reply->set_status(ipc::StateReply::OK);
  } else {
    log_.Errorf("get connection[%s] stream failed", *id);
    reply->set_status(ipc::StateReply::FAILED);
  }
  return grpc::Status::OK;
}

CommandResult Worker::removeConnection(const std::string&, const std::string&, const std::string& payload) {
  if (payload.empty()) {
    const std::string text = "remove connection, but input id is empty";
    return {400, text, Error(text)};
  }
  const auto entry = clients_.Get(payload);
  clients_.Del(payload);
  // After the notice nothing more reaches the connection through this entry: a sender that still
  // holds it gets an error (and may retry), instead of an acknowledgement for a message that the
  // leaving connection would never read.
  if (entry) {
    entry->Close();
    // The command's reply does not wait for the notice: the connection may be too busy to read.
    try {
      tasks_.spawn([entry] { entry->SendClosingNotice(); });
    } catch (const std::system_error& error) {
      log_.Errorf("connection[%s] closing notice not sent, err:%s", payload, error.what());
    }
  }
  touch();
  log_.Infof("deregister connection id:%s", payload);
  return {200, Sprintf("deregister connection id:%s ok", payload), std::nullopt};
}

// ---- Desired and reported relay ----

void Worker::desiredHandler() {
  for (;;) {
    auto job = desiredQueue_.Pop(ctx_);
    if (!job) return;
    admitDesired();
    auto plugin = GetPlugin("devicedb");
    auto* twin = dynamic_cast<types::TwinCommands*>(plugin.get());
    if (twin == nullptr) {
      log_.Warnf("connectionID:%s, desired type:%s dropped: the twin plugin is not loaded", job->connectionID,
                 job->desired.key());
      continue;
    }
    twin->DesiredHandler(job->connectionID, job->desired.key(), job->desired.data());
    log_.Debugf("connectionID:%s, desired type:%s done, queue: %d/%d", job->connectionID, job->desired.key(),
                desiredQueue_.Count(), desiredQueue_.Capacity());
  }
}

Result<> Worker::Reported(const std::string& connection_id, const ipc::ReportedReply& reply) {
  // Bound to the worker's context, so a stop with a full queue cannot hang the caller.
  reportedQueue_.PushCtx(ctx_, reportedJob{connection_id, reply});
  return {};
}

void Worker::reportedHandler() {
  for (;;) {
    auto job = reportedQueue_.Pop(ctx_);
    if (!job) return;
    auto entry = clients_.Get(job->connectionID);
    if (!entry) {
      slog_.WithField("origin", "reportedHandler").Warnf("connectionID:%s is not found", job->connectionID);
      continue;
    }
    const auto log = slog_.WithField("origin", job->connectionID);
    if (!entry->Status) {
      log.Warn("skip reported because disconnected");
      continue;
    }
    auto stream = entry->DesiredStream.Load();
    if (!stream) {
      log.Warn("send reported failed, desired stream is not ready");
      continue;
    }
    if (auto sent = stream->Send(job->reported); !sent)
      log.Warnf("send reported failed, err:%s", sent.error().message());
  }
}

// ---- Monitoring ----

void Worker::RemoteMonitor(const ContextPtr& context, types::MonitorChannel& channel) {
  monitor_->enter();
  while (!context->wait_for(1s)) {
    if (!channel.Pushv2(monitor_->get())) log_.Warn("monitor skip because task too much.");
  }
  monitor_->exit();
}

}  // namespace voq::pkg::remote
