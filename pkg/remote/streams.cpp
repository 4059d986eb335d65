// The worker's side of the IPC streams: connection registration and message forwarding, the
// desired and reported relay, and monitor reports.
#include <chrono>
#include <thread>

#include "internal/gofmt/gofmt.h"
#include "pkg/ipc/call_context.h"
#include "pkg/ipc/metadata.h"
#include "pkg/ipc/stream_error.h"
#include "pkg/ipc/stream_slot.h"
#include "pkg/remote/monitor.h"
#include "pkg/remote/worker.h"

namespace voq::pkg::remote {

using internal::gofmt::Sprintf;
using namespace std::chrono_literals;

namespace {

grpc::Status Refused(const std::string& text) { return grpc::Status(grpc::StatusCode::UNKNOWN, text); }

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

// A receive that ended by a cancellation, as the stream handlers tell it apart from other ends.
bool IsCancel(const grpc::Status& status) {
  return ipc::ClassifyStreamEnd(status) == ipc::StreamEnd::kCanceled ||
         ipc::ErrorText(status).find("error: code = Canceled") != std::string::npos;
}

}  // namespace

ipc::ConnnectionCliPtr Worker::waitRegistration(const std::string& id, const ContextPtr& stream_ctx,
                                                const internal::util::Entry& log) {
  bool warned = false;
  for (;;) {
    if (auto entry = clients_.Get(id)) return entry;
    if (!warned) {
      log.Warn("waiting for self registration...");
      warned = true;
    }
    if (ctx_->done() || stream_ctx->wait_for(1s) || ctx_->done()) return nullptr;
  }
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
  touch();
  stream_ctx->wait();
  entry->Status = false;
  clients_.DelIfSame(id, entry);
  touch();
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
      log.Warnf("get connectionID[%s] failed, cancel because : %v", id,
                ctx_->done() ? ctx_->err() : stream_ctx->err());
      return grpc::Status::OK;
    }
    entry = clients_.Get(id);
  }
  log_.Infof("[origin:%s] - connected to connectionID[%s]", origin, id);

  while (!stream_ctx->done()) {
    auto message = stream->Recv();
    if (!message) {
      auto failed = ipc::IsStreamError(message.error(), origin, "message", "exit", slog_);
      return failed ? *failed : grpc::Status::OK;
    }
    touch();
    if (auto sent = entry->SendMessage(*message); !sent) {
      log.Infof("send msg to connectionID[%s] failed, err:%s", id, sent.error().message());
      entry = clients_.Get(id);
      if (!entry) {
        log.Infof("exit! because renew connectionID[%s] stream context failed", id);
        return grpc::Status::OK;
      }
      log.Infof("renew connectionID[%s] context success", id);
    }
  }
  return grpc::Status::OK;
}

grpc::Status Worker::UpdateState(grpc::ServerContext* call, const ipc::StateRequest* request,
                                 ipc::StateReply* reply) {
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
  clients_.Del(payload);
  touch();
  log_.Infof("deregister connection id:%s", payload);
  return {200, Sprintf("deregister connection id:%s ok", payload), std::nullopt};
}

// ---- Desired and reported relay ----

grpc::Status Worker::Desired(grpc::ServerContext* call,
                             grpc::ServerReaderWriter<ipc::ReportedReply, ipc::DesiredRequest>* stream) {
  const auto md = ipc::ReadCallMetadata(*call);
  if (!md.type || !md.connection_id) return Refused(kMissingMetadata);
  const auto log = slog_.WithField("origin", md.origin);
  log.Debug("twin stream in");
  if (*md.type == ipc::kTypePlugin) {
    log.Debug("twin stream out, message: plugin client no need to handle twin stream");
    return grpc::Status::OK;
  }
  LeaveLine out{log, "twin stream out"};

  ipc::CallContext watched = ipcServer_->Watch(call);
  auto slot = std::make_shared<ipc::DesiredStreamSlot>(stream, watched);
  auto entry = waitRegistration(*md.connection_id, watched.ctx(), log);
  if (!entry) {
    slot->Close();
    return grpc::Status::OK;
  }
  entry->DesiredStream.Store(slot);
  log.Info("twin stream registration success");

  // A full desired queue holds the stream up; the wait ends when the call or the worker ends.
  const auto push_ctx = internal::task::Context::WithCancel(watched.ctx());
  const auto on_stop = ctx_->on_cancel([push_ctx] { push_ctx->cancel(); });
  grpc::Status ended;
  for (;;) {
    auto desired = slot->Recv();
    if (!desired) {
      ended = desired.error();
      break;
    }
    const std::string key = desired->key();
    log.Debugf("desired recv type:%s", key);
    desiredQueue_.PushCtx(push_ctx, desiredJob{*md.connection_id, std::move(*desired)});
    log.Debugf("desired push type:%s, queue: %d/%d", key, desiredQueue_.Count(), desiredQueue_.Capacity());
  }
  slot->Close();
  if (IsCancel(ended)) {
    log.Debug("twin stream exit, message: cancel");
  } else {
    log.Errorf("twin stream exit, err:%v", ipc::ErrorText(ended));
  }
  return ended.ok() ? Refused(ipc::ErrorText(ended)) : ended;
}

void Worker::desiredHandler() {
  for (;;) {
    auto job = desiredQueue_.Pop(ctx_);
    if (!job) return;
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
    if (auto sent = stream->Send(job->reported); !sent) log.Warnf("send reported failed, err:%s", sent.error().message());
  }
}

// ---- Monitoring ----

grpc::Status Worker::Monitor(grpc::ServerContext* call,
                             grpc::ServerReaderWriter<ipc::MonitorRequest, ipc::MonitorResponse>* stream) {
  const auto md = ipc::ReadCallMetadata(*call);
  if (!md.type || !md.connection_id) return Refused(kMissingMetadata);
  const auto log = slog_.WithField("origin", md.origin);
  log.Debug("monitor stream in");
  if (*md.type == ipc::kTypePlugin) {
    log.Debug("monitor stream out, message: plugin client no need to handle monitor stream");
    return grpc::Status::OK;
  }
  LeaveLine out{log, "monitor stream out"};

  ipc::CallContext watched = ipcServer_->Watch(call);
  auto slot = std::make_shared<ipc::MonitorStreamSlot>(stream, watched);
  auto entry = waitRegistration(*md.connection_id, watched.ctx(), log);
  if (!entry) {
    slot->Close();
    return grpc::Status::OK;
  }
  entry->MonitorStream.Store(slot);
  log.Info("monitor stream registration success");

  grpc::Status ended;
  for (;;) {
    auto report = slot->Recv();
    if (!report) {
      ended = report.error();
      break;
    }
    entry->MonitorResult.Store(std::make_shared<const ipc::MonitorResponse>(std::move(*report)));
  }
  entry->MonitorResult.Store(nullptr);
  slot->Close();
  if (ipc::ClassifyStreamEnd(ended) != ipc::StreamEnd::kEOF) {
    if (IsCancel(ended)) {
      log.Debug("monitor stream exit, message: cancel");
    } else {
      log.Errorf("monitor stream exit, err:%v", ipc::ErrorText(ended));
    }
  }
  return ended.ok() ? Refused(ipc::ErrorText(ended)) : ended;
}

void Worker::RemoteMonitor(const ContextPtr& context, types::MonitorChannel& channel) {
  monitor_->enter();
  while (!context->wait_for(1s)) {
    if (!channel.Pushv2(monitor_->get())) log_.Warn("monitor skip because task too much.");
  }
  monitor_->exit();
}

}  // namespace voq::pkg::remote
