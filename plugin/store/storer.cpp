#include "plugin/store/storer.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <thread>

#include "internal/util/settings.h"
#include "pkg/ipc/control.h"
#include "pkg/ipc/json.h"
#include "plugin/store/database/disks.h"
#include "plugin/store/database/sqlite_db.h"
#include "plugin/store/database/time_text.h"

namespace voq::plugin::store {

using internal::task::Context;
using pkg::ipc::ConnnectionCliPtr;
using pkg::ipc::MessageData;

namespace {

// Any of the six words with a negative id. Stored, such a message would be sent down the stream
// again on every pass and taken for a control word by the connection.
bool IsControlWord(const MessageData& message) {
  for (const char* word : {pkg::ipc::kRegisterReceiver, pkg::ipc::kRegisterOK, pkg::ipc::kDeregisterReceiver,
                           pkg::ipc::kDeregisterOK, pkg::ipc::kTerminateSend, pkg::ipc::kTerminateOK}) {
    if (pkg::ipc::IsControlMessage(&message, word)) return true;
  }
  return false;
}

// What a re-send carries of a stored message.
MessageData Resent(const MessageData& stored) {
  MessageData message;
  message.set_messageid(stored.messageid());
  message.set_created(stored.created());
  *message.mutable_properties() = stored.properties();
  message.set_topic(stored.topic());
  message.set_data(stored.data());
  return message;
}

std::int64_t Now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace

Storer::Storer(std::string connection_id, std::string conf_path, std::shared_ptr<StreamReaders> readers,
               StorerOptions options)
    : connectionID_(std::move(connection_id)),
      confPath_(std::move(conf_path)),
      readers_(std::move(readers)),
      options_(std::move(options)),
      conf_(DefaultStorerConf()) {}

Storer::~Storer() {
  stop();
}

std::string Storer::StateText(State state) {
  switch (state) {
    case State::kWaiting:
      return "waiting";
    case State::kReady:
      return "ready";
    case State::kExited:
      return "exited";
    case State::kNone:
      break;
  }
  return "";
}

std::int64_t Storer::BufferSize() const {
  const auto buffer = buffer_.Load();
  return buffer ? buffer->Size() : 0;
}

std::optional<std::int64_t> Storer::HeadTime() const {
  const std::int64_t head = headTime_.load();
  if (head == kNoHead) return std::nullopt;
  return head;
}

void Storer::start(types::RemoteWorker& worker) {
  std::lock_guard life(lifeMutex_);
  if (running_) return;
  running_ = true;
  worker_ = &worker;
  ctx_ = Context::WithCancel(Context::Background());
  streamCtx_ = Context::WithCancel(Context::Background());
  const auto base = options_.new_log ? options_.new_log() : internal::util::LogNew();
  log_ = base.WithField("origin", "store").WithField("connectionID", connectionID_);
  registered_.Store(nullptr);
  state_ = State::kNone;

  if (!conf_.Enable) {
    if (!conf_.TargetDiskName.empty()) removeDatabase();
    return;
  }
  wg_.add();
  tasks_.spawn([this] { run(); });
}

void Storer::removeDatabase() {
  auto found = database::GetMountPath(conf_.TargetDiskName, connectionID_ + ".db");
  if (!found) {
    log_.Errorf("get store:%s failed, error:%s", connectionID_, found.error());
    return;
  }
  if (found->path.empty()) return;
  log_.Info("delete latest db, path:" + found->path);
  std::error_code ignored;
  std::filesystem::remove_all(found->path, ignored);
  // A journal left by a crash would be played into the next database of that name.
  std::filesystem::remove(found->path + "-journal", ignored);
}

void Storer::stop() {
  {
    std::lock_guard life(lifeMutex_);
    if (!running_) return;
    running_ = false;
  }
  log_.Info("stopping");
  if (const auto entry = registered_.Load()) {
    log_.Info("terminate request send");
    (void)entry->SendMessage(pkg::ipc::TerminateRequest());
  }
  ctx_->cancel();
  if (!wg_.wait(Context::WithTimeout(Context::Background(), options_.stop_bound))) streamCtx_->cancel();
  wg_.wait();
  tasks_.join();
  streamCtx_->cancel();
  log_.Info("stopped");
}

void Storer::run() {
  log_.Info("start");
  struct Exit {
    Storer& storer;
    ~Exit() {
      storer.log_.Info("exited");
      storer.wg_.done();
    }
  } exit{*this};

  if (conf_.TargetDiskName.empty()) {
    log_.Errorf("init failed, err:%s", "target disk name is empty");
    return;
  }
  sizeCap_ = conf_.DesiredDiskCacheSizeMB * 1'000'000;
  auto db = std::make_shared<database::SqliteDB>(conf_.TargetDiskName, connectionID_ + ".db", log_);
  db_.Store(db);
  while (true) {
    auto opened = db->Open();
    if (opened) break;
    log_.Debugf("failed to connect database, err:%s", opened.error());
    if (ctx_->wait_for(options_.open_retry)) return;
  }

  buffer_.Store(std::make_shared<MemoryBuffer>(internal::util::GetCloudSetting().Store.BufferSizeBytes));
  wg_.add();
  // The receive task may still store what arrives while it deregisters: the database closes after it.
  struct Receiver {
    std::thread thread;
    std::shared_ptr<database::StoreDB> db;
    ~Receiver() {
      if (thread.joinable()) thread.join();
      db->Close();
    }
  } receiver{std::thread([this] { receive(); }), db};

  const auto& setting = internal::util::GetCloudSetting();
  while (!ctx_->done()) {
    const auto head = db->GetFirst();
    if (setting.Debug) {
      log_.Debugf("head: %v, now: %v, timeToLive: %v", head ? database::LogTime(head->Created) : "<nil>",
                  database::LogTime(Now()), std::chrono::seconds(conf_.TimeToLiveSec));
    }
    if (head) {
      if (conf_.TimeToLiveSec > 0 && head->Created < Now() - conf_.TimeToLiveSec) {
        // A row that will not go (a read-only disk) must not turn this into a busy loop.
        const bool deleted = db->Delete(*head);
        log_.Debugf("delete msg, MID: %d, created: %v, db size: %d", head->Mid, database::LogTime(head->Created),
                    db->GetSize());
        if (deleted) continue;
      } else {
        headTime_ = head->Created;
      }
    }
    if (ctx_->wait_for(options_.pass_interval)) return;

    const auto entry = worker_->GetClientPool().Get(connectionID_);
    if (!entry) continue;
    if (!entry->Status) {
      log_.Debug("connection status:false");
      continue;
    }
    const auto buffer = buffer_.Load();
    if (buffer->Empty() && db->GetCount() == 0) continue;
    sendOutDB(entry);
    sendOutBuf(entry);
  }
}

void Storer::receive() {
  log_.Info("store rountine started");
  int registrations = 0;
  struct Exit {
    Storer& storer;
    int& registrations;
    ~Exit() {
      for (int i = 0; i < registrations; ++i) storer.deregisterStream();
      storer.log_.Info("store rountine exited");
      storer.wg_.done();
    }
  } exit{*this, registrations};

  while (true) {
    state_ = State::kWaiting;
    log_.Infof("connection[%s] state: waiting", connectionID_);
    const auto entry = registerStream();
    if (!entry) return;
    log_.Infof("connection[%s] state: ready", connectionID_);
    state_ = State::kReady;
    ++registrations;
    const auto reader = readers_->For(entry);
    while (true) {
      if (ctx_->done()) {
        state_ = State::kExited;
        return;
      }
      auto message = reader->Recv(streamCtx_);
      if (!message) {
        if (ctx_->done()) {
          state_ = State::kExited;
          return;
        }
        log_.Warnf("recv err:%s", message.error());
        ctx_->wait_for(options_.receive_retry);
        break;
      }
      if (pkg::ipc::TerminateState(*message)) {
        log_.Info("recv terminate message");
        return;
      }
      if (IsControlWord(*message)) {
        log_.Warnf("skip control message, MID:%d, data:%s", message->messageid(), message->data());
        continue;
      }
      storeMessage(*message);
      const auto db = db_.Load();
      if (db->GetSize() >= sizeCap_.load()) del();
    }
  }
}

ConnnectionCliPtr Storer::registerStream() {
  while (!ctx_->done()) {
    const auto entry = worker_->GetClientPool().Get(connectionID_);
    if (!entry) {
      ctx_->wait_for(options_.register_retry);
      continue;
    }
    log_.Info("get connection success, start register");
    if (auto sent = entry->SendMessage(pkg::ipc::RegisterReceiverRequest()); !sent) {
      log_.Error("send register request failed, err:" + sent.error().message());
      // The worker drops an ended stream's entry a moment later; no need to spin until it does.
      ctx_->wait_for(options_.register_retry);
      continue;
    }
    auto reply = readers_->For(entry)->Recv(ctx_);
    if (!reply) {
      if (ctx_->done()) break;
      log_.Error("get register response failed, err:" + reply.error().message());
      ctx_->wait_for(options_.register_retry);
      continue;
    }
    if (pkg::ipc::RegisterReceiverState(*reply)) {
      log_.Info("register receiver success");
      registered_.Store(entry);
      return entry;
    }
    log_.Warn("incorrect register response");
    keepStray(*reply);
  }
  log_.Infof("register receiver failed, err:%s", "timeout");
  return nullptr;
}

void Storer::deregisterStream() {
  const auto entry = worker_->GetClientPool().Get(connectionID_);
  if (!entry) {
    log_.Info("skip deregister, connection context empty");
    return;
  }
  log_.Info("get connection success, start deregister");
  if (auto sent = entry->SendMessage(pkg::ipc::DeregisterReceiverRequest()); !sent) {
    log_.Error("send deregister request failed, err:" + sent.error().message());
    return;
  }
  log_.Info("send deregister success");
  const auto reader = readers_->For(entry);
  while (true) {
    auto reply = reader->Recv(streamCtx_);
    if (!reply) {
      log_.Error("get deregister response failed, err:" + reply.error().message());
      return;
    }
    if (pkg::ipc::DeregisterReceiverState(*reply)) break;
    log_.Error("get deregister response mismatch, message:" + reply->data());
    keepStray(*reply);
  }
  log_.Info("deregister receiver success");
}

void Storer::keepStray(const MessageData& message) {
  if (IsControlWord(message)) return;
  storeMessage(message);
}

void Storer::storeMessage(const MessageData& message) {
  std::lock_guard lock(storeMutex_);
  log_.Debugf("store MID: %d", message.messageid());
  const auto buffer = buffer_.Load();
  const auto db = db_.Load();
  buffer->Append({message.created(), message.messageid(), pkg::ipc::JSONText(pkg::ipc::ToJSON(message))});
  if (buffer->Full()) {
    for (const auto& slot : buffer->Entries()) {
      const database::Message row{
          .ID = 0, .MsgData = slot.text, .Mid = slot.mid, .Created = database::CreatedSeconds(slot.created)};
      if (auto stored = db->Store(row); !stored) {
        log_.Errorf("store err:%s", stored.error());
        if (auto reopened = db->Reopen(); !reopened) log_.Errorf("failed to reopen database, err:%s", reopened.error());
      }
    }
    buffer->Clear();
  }
  log_.Debugf("buffer: %d/%d", buffer->Size(), buffer->Limit());
}

void Storer::sendOutDB(const ConnnectionCliPtr& entry) {
  std::lock_guard lock(storeMutex_);
  const auto db = db_.Load();
  const auto delay = std::chrono::milliseconds(conf_.SendDelayMillsecond.value_or(0));
  while (!ctx_->done()) {
    const std::int64_t count = db->GetCount();
    if (count == 0) {
      log_.Debug("msg data check, db empty");
      return;
    }
    std::vector<database::Message> rows;
    db->Get(static_cast<int>(std::min<std::int64_t>(count + 5, options_.resend_page)), rows);
    log_.Infof("re-send msg data from db count:%d", rows.size());
    if (rows.empty()) return;
    for (const auto& row : rows) {
      auto message = pkg::ipc::ParseMessageData(row.MsgData);
      if (!message || IsControlWord(*message)) {
        // Only a damaged file holds such a row; kept, it would hold every cycle at this place.
        log_.Error("re-send msg failed, err:" +
                   (message ? "control message " + message->data() : message.error().message()));
        log_.Warnf("delete unsendable msg, MID:%d", row.Mid);
        if (!db->Delete(row)) return;
        continue;
      }
      if (!entry->Status) {
        log_.Info("re-send process canceled because connection disconnect");
        return;
      }
      if (auto sent = entry->SendMessage(Resent(*message)); !sent) {
        log_.Errorf("re-send messge data failed, message:%s", row.MsgData);
        return;
      }
      // A row that cannot be deleted would be sent again and again within this cycle.
      if (!db->Delete(row)) return;
      if (ctx_->done()) {
        log_.Error("re-send messge exit, message: cancel");
        return;
      }
      if (delay.count() > 0 && ctx_->wait_for(delay)) return;
    }
  }
}

void Storer::sendOutBuf(const ConnnectionCliPtr& entry) {
  std::lock_guard lock(storeMutex_);
  const auto buffer = buffer_.Load();
  if (buffer->Empty()) {
    log_.Debug("msg data check, buffer empty");
    return;
  }
  log_.Infof("re-send msg data from buffer count:%d", buffer->Count());
  for (const auto& slot : buffer->Entries()) {
    if (ctx_->done()) {
      log_.Warn("re-send messge handle force exit, message: cancel");
      break;
    }
    auto message = pkg::ipc::ParseMessageData(slot.text);
    if (!message) {
      log_.Error("re-send msg failed, err:" + message.error().message());
      continue;
    }
    if (auto sent = entry->SendMessage(Resent(*message)); !sent) {
      log_.Errorf("re-send messge data failed, message:%s", slot.text);
    }
  }
  buffer->Clear();
}

void Storer::del() {
  std::lock_guard lock(storeMutex_);
  const auto db = db_.Load();
  const std::int64_t cap = sizeCap_.load();
  for (std::int64_t k = internal::util::GetCloudSetting().Store.DrainFreq;; --k) {
    if (ctx_->done()) return;
    const std::int64_t size = db->GetSize();
    if (k <= 0 && size <= cap) return;
    const std::int64_t count = db->GetCount();
    if (count == 0) {
      log_.Debugf("skip delete msg data, size:%d/%d,count:%d", size, cap, count);
      return;
    }
    const auto row = conf_.DropBehavior == "oldest" ? db->GetFirst() : db->GetLast();
    if (!row) {
      log_.Debug("skip delete msg data, get value empty");
      return;
    }
    const bool deleted = db->Delete(*row);
    log_.Debugf("delete msg, MID:%d, db size:%d", row->Mid, db->GetSize());
    if (!deleted) return;
  }
}

}  // namespace voq::plugin::store
