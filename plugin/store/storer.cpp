#include "plugin/store/storer.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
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

// A word of the store's and the connection's with a negative id. Stored, such a message would be
// sent down the stream again on every pass and taken for a control word by the connection.
using pkg::ipc::IsControlWord;

// Numbers the re-send's marks of the whole process: an answer left over from an earlier engine
// never settles a page of a later one.
std::atomic<std::int64_t> marks{0};

std::size_t Digest(const MessageData& message) {
  const std::hash<std::string> hash;
  return hash(message.topic()) * 31 + hash(message.data());
}

// The suffix of the file that names the rows sent and not yet answered.
constexpr const char* kSendingSuffix = ".sending";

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

// A setting's pause in milliseconds, as far as the clock can count it: a year is as good as for ever.
std::chrono::milliseconds ResendDelay(const std::optional<std::int64_t>& milliseconds) {
  constexpr std::int64_t kYear = 365LL * 24 * 3600 * 1000;
  return std::chrono::milliseconds(std::clamp<std::int64_t>(milliseconds.value_or(0), 0, kYear));
}

// Seconds that a Duration (nanoseconds) can hold, for the debug log of a huge time to live.
std::chrono::seconds LoggedSeconds(std::int64_t seconds) {
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  return std::chrono::seconds(std::clamp(seconds, -kMost, kMost));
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

std::int64_t Storer::CapBytes(std::int64_t megabytes) {
  constexpr std::int64_t kUnit = 1'000'000;
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min();
  if (megabytes > kMost / kUnit) return kMost;
  if (megabytes < kLeast / kUnit) return kLeast;
  return megabytes * kUnit;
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
  sentUndeleted_.clear();
  {
    std::lock_guard lock(flightMutex_);
    flight_.clear();
    undeletedIDs_.clear();
    sendingMarkPath_.clear();
  }
  state_ = State::kNone;
  dropped_ = 0;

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
  std::filesystem::remove(found->path + kSendingSuffix, ignored);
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
  sizeCap_ = CapBytes(conf_.DesiredDiskCacheSizeMB);
  auto db = std::make_shared<database::SqliteDB>(conf_.TargetDiskName, connectionID_ + ".db", log_, ctx_);
  db_.Store(db);
  while (true) {
    auto opened = db->Open();
    if (opened) break;
    log_.Debugf("failed to connect database, err:%s", opened.error());
    if (ctx_->wait_for(options_.open_retry)) return;
  }

  {
    std::lock_guard lock(flightMutex_);
    sendingMarkPath_ = db->Path() + kSendingSuffix;
  }
  countUnansweredOfLastRun(*db);
  buffer_.Store(std::make_shared<MemoryBuffer>(internal::util::GetCloudSetting().Store.BufferSizeBytes));
  wg_.add();
  // The receive task may still store what arrives while it deregisters: the database closes after it.
  struct Receiver {
    Storer& storer;
    std::thread thread;
    std::shared_ptr<database::StoreDB> db;
    ~Receiver() {
      if (thread.joinable()) thread.join();
      {
        // What is still in memory, below the buffer's limit or kept from a failed write or re-send,
        // goes to the file: the engine's memory ends here.
        std::lock_guard lock(storer.storeMutex_);
        const auto buffer = storer.buffer_.Load();
        if (!buffer->Empty() && !storer.flushLocked()) {
          storer.dropped_ += static_cast<std::int64_t>(buffer->Count());
          storer.log_.Errorf("stopped with msg the database could not take, lost count:%d, dropped:%d", buffer->Count(),
                             storer.dropped_.load());
        }
      }
      db->Close();
    }
  } receiver{*this, std::thread([this] { receive(); }), db};

  const auto& setting = internal::util::GetCloudSetting();
  while (!ctx_->done()) {
    // An unreadable head is no empty store: the pass goes on and reads it again next time.
    const auto read = db->GetFirst();
    const auto head = read ? *read : std::nullopt;
    if (setting.Debug) {
      log_.Debugf("head: %v, now: %v, timeToLive: %v", head ? database::LogTime(head->Created) : "<nil>",
                  database::LogTime(Now()), LoggedSeconds(conf_.TimeToLiveSec));
    }
    if (head) {
      if (conf_.TimeToLiveSec > 0 && head->Created < Now() - conf_.TimeToLiveSec) {
        // A row that will not go (a read-only disk) must not turn this into a busy loop.
        const auto deleted = db->Delete(*head);
        log_.Debugf("delete msg, MID: %d, created: %v, db size: %d", head->Mid, database::LogTime(head->Created),
                    db->GetSize());
        if (deleted && *deleted) continue;
      } else {
        headTime_ = head->Created;
      }
    }
    if (ctx_->wait_for(options_.pass_interval)) return;
    {
      // What the database could not take is tried again.
      std::lock_guard lock(storeMutex_);
      if (buffer_.Load()->Full()) flushLocked();
    }

    const auto entry = worker_->GetClientPool().Get(connectionID_);
    if (!entry) continue;
    if (!entry->Status) {
      log_.Debug("connection status:false");
      continue;
    }
    const auto buffer = buffer_.Load();
    if (const auto count = db->GetCount(); buffer->Empty() && count && *count == 0) continue;
    sendOutDB(entry);
    sendOutBuf(entry);
  }
}

void Storer::receive() {
  log_.Info("store rountine started");
  struct Exit {
    Storer& storer;
    ~Exit() {
      // The last registration is given up; what the stream still holds is read first.
      if (storer.registered_.Load()) storer.deregisterStream();
      storer.log_.Info("store rountine exited");
      storer.wg_.done();
    }
  } exit{*this};

  while (true) {
    state_ = State::kWaiting;
    log_.Infof("connection[%s] state: waiting", connectionID_);
    const auto entry = registerStream();
    if (!entry) return;
    log_.Infof("connection[%s] state: ready", connectionID_);
    state_ = State::kReady;
    entry->StoreRegistered = true;
    const auto reader = readers_->For(entry);
    while (true) {
      if (ctx_->done()) {
        state_ = State::kExited;
        return;
      }
      auto message = reader->Recv(streamCtx_);
      if (!message) {
        entry->StoreRegistered = false;
        if (ctx_->done()) {
          state_ = State::kExited;
          return;
        }
        log_.Warnf("recv err:%s", message.error());
        ctx_->wait_for(options_.receive_retry);
        break;
      }
      // What has arrived meanwhile goes into the same transaction: one sync for the lot.
      std::vector<MessageData> arrived;
      arrived.push_back(std::move(*message));
      reader->TakeReady(arrived, StreamReader::kReadAhead);
      if (takeArrived(arrived)) {
        log_.Info("recv terminate message");
        return;
      }
    }
  }
}

bool Storer::takeArrived(std::vector<MessageData>& arrived) {
  bool terminated = false;
  std::vector<MessageData> batch;
  const auto store = [&] {
    if (batch.empty()) return;
    storeMessages(batch);
    batch.clear();
    if (db_.Load()->GetSize() >= sizeCap_.load()) del();
  };
  for (auto& item : arrived) {
    if (pkg::ipc::TerminateState(item)) {
      // What follows the reply is kept like anything else: the connection may still hand back.
      terminated = true;
      continue;
    }
    if (pkg::ipc::IsSentOK(item)) {
      // Everything before the answer is in the file first.
      store();
      settle(item.created());
      continue;
    }
    if (IsControlWord(item)) {
      log_.Warnf("skip control message, MID:%d, data:%s", item.messageid(), item.data());
      continue;
    }
    if (takeBack(item)) continue;
    batch.push_back(std::move(item));
  }
  store();
  return terminated;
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
    std::vector<MessageData> stray{std::move(*reply)};
    (void)takeArrived(stray);
  }
  log_.Infof("register receiver failed, err:%s", "timeout");
  return nullptr;
}

void Storer::deregisterStream() {
  const auto entry = registered_.Load();
  entry->StoreRegistered = false;
  const auto reader = readers_->For(entry);
  if (worker_->GetClientPool().Get(connectionID_) != entry) {
    // The connection has left, or is leaving: what it handed back before it went is still read.
    log_.Info("skip deregister, connection context empty");
    drainToEnd(reader);
    return;
  }
  log_.Info("get connection success, start deregister");
  if (auto sent = entry->SendMessage(pkg::ipc::DeregisterReceiverRequest()); !sent) {
    log_.Error("send deregister request failed, err:" + sent.error().message());
    drainToEnd(reader);
    return;
  }
  log_.Info("send deregister success");
  while (true) {
    auto reply = reader->Recv(streamCtx_);
    if (!reply) {
      log_.Error("get deregister response failed, err:" + reply.error().message());
      return;
    }
    if (pkg::ipc::DeregisterReceiverState(*reply)) break;
    log_.Error("get deregister response mismatch, message:" + reply->data());
    std::vector<MessageData> stray{std::move(*reply)};
    (void)takeArrived(stray);
  }
  log_.Info("deregister receiver success");
}

void Storer::drainToEnd(const std::shared_ptr<StreamReader>& reader) {
  std::int64_t kept = 0;
  while (true) {
    auto message = reader->Recv(streamCtx_);
    if (!message) break;
    std::vector<MessageData> arrived;
    arrived.push_back(std::move(*message));
    reader->TakeReady(arrived, StreamReader::kReadAhead);
    kept += static_cast<std::int64_t>(arrived.size());
    (void)takeArrived(arrived);
  }
  if (kept > 0) log_.Infof("read the leaving connection's stream to its end, msg:%d", kept);
}

void Storer::storeMessages(std::span<const MessageData> messages) {
  std::lock_guard lock(storeMutex_);
  const auto buffer = buffer_.Load();
  // Under "newest" the newest are what goes when the disk is about to fill: what arrives now.
  const bool refuse = conf_.DropBehavior != "oldest" && lowOnDisk(*db_.Load());
  for (const auto& message : messages) {
    log_.Debugf("store MID: %d", message.messageid());
    if (refuse) {
      ++dropped_;
      continue;
    }
    std::string text = pkg::ipc::JSONText(pkg::ipc::ToJSON(message));
    const auto length = static_cast<std::int64_t>(text.size());
    if (length > largest_.load()) largest_ = length;
    buffer->Append({message.created(), message.messageid(), std::move(text)});
  }
  if (refuse) {
    // One line per batch: a full disk under steady traffic must not flood the log as well.
    log_.Warnf("disk almost full, drop msg, MID:%d, count:%d, dropped:%d", messages.front().messageid(),
               messages.size(), dropped_.load());
  }
  if (buffer->Full()) flushLocked();
  log_.Debugf("buffer: %d/%d", buffer->Size(), buffer->Limit());
}

bool Storer::flushLocked() {
  const auto buffer = buffer_.Load();
  const auto db = db_.Load();
  if (buffer->Empty()) return true;
  std::vector<database::Message> rows;
  rows.reserve(buffer->Count());
  for (const auto& slot : buffer->Entries()) {
    rows.push_back({.ID = 0, .MsgData = slot.text, .Mid = slot.mid, .Created = database::CreatedSeconds(slot.created)});
  }
  // Under "oldest" on a disk about to fill, the oldest rows make room for these, while a delete
  // still finds room for its journal. (Under "newest" the arrivals are what goes: see storeMessages.)
  const bool oldest = conf_.DropBehavior == "oldest";
  if (oldest && lowOnDisk(*db)) dropOldestLocked(*db, buffer->Size());
  auto stored = db->StoreAll(rows);
  if (!stored && oldest && database::IsDiskFull(stored.error()) && dropOldestLocked(*db, buffer->Size()) > 0) {
    stored = db->StoreAll(rows);
  }
  if (stored) {
    buffer->Clear();
    return true;
  }
  // Nothing of the batch is in the file: it stays in memory, for the next message or pass, and
  // goes out from there once the connection is up.
  log_.Errorf("store err:%s", stored.error());
  if (!database::IsDiskFull(stored.error())) {
    if (auto reopened = db->Reopen(); !reopened) log_.Errorf("failed to reopen database, err:%s", reopened.error());
  }
  keepWithinBoundLocked(*buffer);
  return false;
}

std::int64_t Storer::dropOldestLocked(database::StoreDB& db, std::int64_t need) {
  // Without a figure for the free space there is no telling whether a delete makes room.
  if (!db.GetFree()) return 0;
  // Rows read per round; one row per round once a larger delete found no room for its journal.
  std::size_t round = 64;
  std::int64_t freed = 0;
  std::int64_t dropped = 0;
  std::int64_t first_mid = 0;
  bool no_room = false;
  // Not bounded by the engine's context: the flush at the stop makes room the same way.
  while (freed < need) {
    std::vector<database::Message> oldest;
    if (!db.Get(static_cast<int>(round), oldest) || oldest.empty()) break;
    // The oldest rows that hold what is still needed, one at least.
    std::size_t take = 0;
    for (std::int64_t bytes = 0; take < oldest.size() && bytes < need - freed; ++take) {
      bytes += static_cast<std::int64_t>(oldest[take].MsgData.size());
    }
    oldest.resize(std::max<std::size_t>(take, 1));
    const auto before = db.GetFree();
    const auto deleted = db.DeleteAll(oldest);
    if (!deleted || *deleted == 0) {
      if (round == 1) break;
      round = 1;
      continue;
    }
    if (dropped == 0) first_mid = oldest.front().Mid;
    dropped += *deleted;
    dropped_ += *deleted;
    const std::int64_t gained = db.GetFree().value_or(0) - before.value_or(0);
    // Rows whose pages still hold others free nothing yet; rows whose going frees nothing at all
    // mean that the room went to someone else: more deletes would only empty the store.
    if (gained <= 0) {
      no_room = true;
      break;
    }
    freed += gained;
  }
  if (dropped > 0) {
    log_.Warnf("disk almost full, drop oldest msg, MID:%d, count:%d, freed:%d, dropped:%d", first_mid, dropped, freed,
               dropped_.load());
  }
  if (no_room) {
    log_.Warnf("disk almost full, deleting msg frees no room, free:%d, stop dropping", db.GetFree().value_or(0));
  }
  return freed;
}

void Storer::keepWithinBoundLocked(MemoryBuffer& buffer) {
  const bool oldest = conf_.DropBehavior == "oldest";
  std::int64_t count = 0;
  std::int64_t first = 0;
  while (buffer.Count() > 1 && buffer.Size() > options_.keep_bound) {
    const auto slot = buffer.Remove(oldest);
    if (count++ == 0) first = slot.mid;
    ++dropped_;
  }
  if (count > 0) {
    log_.Warnf("store unavailable, drop msg, MID:%d, count:%d, dropped:%d", first, count, dropped_.load());
  }
}

bool Storer::lowOnDisk(const database::StoreDB& db) const {
  const auto free = db.GetFree();
  return free && *free < options_.disk_reserve + 2 * largest_.load();
}

void Storer::sendOutDB(const ConnnectionCliPtr& entry) {
  const auto db = db_.Load();
  const auto delay = ResendDelay(conf_.SendDelayMillsecond);
  {
    std::lock_guard lock(storeMutex_);
    if (!sentUndeleted_.empty() && db->Generation() != sentUndeletedGeneration_) {
      // The file was replaced since: its ids may name other messages now. The rows go again instead.
      log_.Warnf("re-sent msg not deleted before the store's file was replaced go again, count:%d",
                 sentUndeleted_.size());
      sentUndeleted_.clear();
      forgetUndeletedLocked();
    }
    if (!sentUndeleted_.empty()) {
      // Sent before, and still in the file: sending on would send them again on every pass.
      const auto deleted = db->DeleteAll(sentUndeleted_);
      if (!deleted) {
        log_.Debugf("re-send from db held: %d re-sent msg still cannot be deleted, err:%s", sentUndeleted_.size(),
                    deleted.error());
        return;
      }
      log_.Infof("re-sent msg deleted at last, count:%d, re-send from db goes on", sentUndeleted_.size());
      sentUndeleted_.clear();
      forgetUndeletedLocked();
    }
  }
  const auto reader = readers_->For(entry);
  // Pages go out while earlier ones wait for their answer, so that the connection never idles
  // between them; a row leaves the file only once the connection has answered for it.
  bool more = true;
  while (more && !ctx_->done()) {
    if (!awaitInFlight(options_.resend_window - 1, entry, reader)) break;
    std::vector<database::Message> rows;
    {
      std::lock_guard lock(storeMutex_);
      if (!sentUndeleted_.empty()) break;
      const auto count = db->GetCount();
      if (!count) break;
      if (*count == 0) {
        log_.Debug("msg data check, db empty");
        break;
      }
      std::vector<std::int64_t> on_their_way;
      {
        std::lock_guard flight(flightMutex_);
        on_their_way = inFlightIDsLocked(true);
      }
      const auto page = static_cast<int>(std::min<std::int64_t>(*count + 5, options_.resend_page));
      if (!db->GetExcept(page, on_their_way, rows)) break;
    }
    // Whatever is left is on its way already.
    if (rows.empty()) break;
    std::int64_t bytes = 0;
    std::size_t take = 0;
    while (take < rows.size() &&
           (take == 0 || bytes + static_cast<std::int64_t>(rows[take].MsgData.size()) <= options_.resend_page_bytes)) {
      bytes += static_cast<std::int64_t>(rows[take++].MsgData.size());
    }
    rows.resize(take);
    log_.Infof("re-send msg data from db count:%d", rows.size());
    more = sendPage(entry, rows, delay);
  }
  // At the stop, the answers that still come settle their pages while the stream is read to its
  // end; what is left then stays named beside the file for the next start.
  if (!awaitInFlight(0, entry, reader) && !ctx_->done()) abandonInFlight();
}

bool Storer::sendPage(const ConnnectionCliPtr& entry, std::span<const database::Message> rows,
                      std::chrono::milliseconds delay) {
  const std::int64_t mark = ++marks;
  {
    std::lock_guard flight(flightMutex_);
    flight_.push_back(SentPage{mark, db_.Load()->Generation(), {}});
    // Named before they go: a crash from here on leaves the mark, and the next start counts them.
    for (const auto& row : rows) flight_.back().rows.push_back(InFlight{row.ID, row.Mid, 0, 0, false});
    writeSendingMarkLocked();
    flight_.back().rows.clear();
  }
  std::vector<database::Message> unsendable;
  bool go_on = true;
  for (const auto& row : rows) {
    auto message = pkg::ipc::ParseMessageData(row.MsgData);
    if (!message || IsControlWord(*message)) {
      // Only a damaged file holds such a row; kept, it would hold every cycle at this place.
      log_.Error("re-send msg failed, err:" +
                 (message ? "control message " + message->data() : message.error().message()));
      log_.Warnf("delete unsendable msg, MID:%d", row.Mid);
      unsendable.push_back(row);
      continue;
    }
    if (!entry->Status) {
      log_.Info("re-send process canceled because connection disconnect");
      go_on = false;
      break;
    }
    {
      // On its way before it is sent: the connection may hand it back at once.
      std::lock_guard flight(flightMutex_);
      flight_.back().rows.push_back(InFlight{row.ID, row.Mid, message->created(), Digest(*message), false});
    }
    if (auto sent = entry->SendMessage(Resent(*message)); !sent) {
      log_.Errorf("re-send messge data failed, message:%+v", row.MsgData);
      std::lock_guard flight(flightMutex_);
      flight_.back().rows.pop_back();
      go_on = false;
      break;
    }
    if (ctx_->done()) {
      log_.Error("re-send messge exit, message: cancel");
      go_on = false;
      break;
    }
    if (delay.count() > 0 && ctx_->wait_for(delay)) {
      go_on = false;
      break;
    }
  }
  bool sent_any = false;
  {
    std::lock_guard flight(flightMutex_);
    sent_any = !flight_.back().rows.empty();
    if (!sent_any) {
      flight_.pop_back();
      writeSendingMarkLocked();
    }
  }
  // The mark follows the rows: the connection answers it once it has dealt with every one of them.
  if (sent_any && !entry->SendMessage(pkg::ipc::SentCheck(mark))) {
    // No answer can come: the rows stay in the file, to be sent again.
    log_.Warnf("re-send mark not sent, msg stay in the store and go again, mark:%d", mark);
    std::lock_guard flight(flightMutex_);
    std::erase_if(flight_, [mark](const SentPage& page) { return page.mark == mark; });
    writeSendingMarkLocked();
    go_on = false;
  }
  flightChanged_.notify_all();
  if (!unsendable.empty()) {
    std::lock_guard lock(storeMutex_);
    if (const auto deleted = db_.Load()->DeleteAll(unsendable); !deleted) {
      log_.Errorf("unsendable msg cannot be deleted, err:%s, count:%d", deleted.error(), unsendable.size());
    }
  }
  return go_on;
}

bool Storer::awaitInFlight(std::size_t pages, const ConnnectionCliPtr& entry,
                           const std::shared_ptr<StreamReader>& reader) {
  // Made before the lock: on a context that has already ended the wake runs at once, and takes it.
  const auto wake = ctx_->wake_on_cancel(flightMutex_, flightChanged_);
  std::unique_lock lock(flightMutex_);
  auto last_change = std::chrono::steady_clock::now();
  std::size_t last_size = flight_.size();
  while (flight_.size() > pages) {
    if (ctx_->done()) return false;
    if (reader->Ended() || worker_->GetClientPool().Get(connectionID_) != entry) {
      log_.Warnf("re-send: the connection's stream ended before it answered for %d page(s)", flight_.size());
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (flight_.size() != last_size) {
      last_size = flight_.size();
      last_change = now;
    } else if (now - last_change >= options_.resend_patience) {
      log_.Warnf("re-send: no answer from the connection within %v, %d page(s) waiting", options_.resend_patience,
                 flight_.size());
      return false;
    }
    // The answers wake the wait; the stream's end and the patience are looked at once a second.
    flightChanged_.wait_for(lock,
                            std::min<std::chrono::milliseconds>(std::chrono::seconds(1), options_.resend_patience));
  }
  return true;
}

void Storer::abandonInFlight() {
  std::lock_guard flight(flightMutex_);
  std::size_t rows = 0;
  for (const auto& page : flight_) rows += page.rows.size();
  if (rows > 0) log_.Warnf("re-sent msg without an answer stay in the store and go again, count:%d", rows);
  flight_.clear();
  writeSendingMarkLocked();
}

bool Storer::takeBack(const MessageData& message) {
  std::lock_guard flight(flightMutex_);
  if (flight_.empty()) return false;
  const std::size_t digest = Digest(message);
  for (auto& page : flight_) {
    for (auto& row : page.rows) {
      if (!row.returned && row.mid == message.messageid() && row.created == message.created() && row.digest == digest) {
        row.returned = true;
        return true;
      }
    }
  }
  return false;
}

void Storer::settle(std::int64_t mark) {
  std::vector<database::Message> gone;
  const auto db = db_.Load();
  const std::uint64_t generation = db->Generation();
  {
    std::lock_guard flight(flightMutex_);
    for (const auto& page : flight_) {
      if (page.mark > mark) break;
      // Rows of a file replaced since they went: their ids may name other messages now.
      if (page.generation != generation) continue;
      for (const auto& row : page.rows) {
        if (!row.returned) gone.push_back(database::Message{.ID = row.id, .MsgData = {}, .Mid = row.mid, .Created = 0});
      }
    }
  }
  if (!gone.empty()) {
    // Out of the file before the mark forgets them: a crash in between sends them twice, never
    // not at all.
    std::lock_guard lock(storeMutex_);
    if (const auto deleted = db->DeleteAll(gone); !deleted) {
      // Remembered, not sent again: the next passes only try the delete until it succeeds.
      log_.Errorf("re-sent msg cannot be deleted, err:%s, re-send from db held until they are, count:%d",
                  deleted.error(), gone.size());
      if (sentUndeleted_.empty()) sentUndeletedGeneration_ = generation;
      sentUndeleted_.insert(sentUndeleted_.end(), gone.begin(), gone.end());
      // Still in the file, they go again after a crash: the mark keeps naming them.
      std::lock_guard flight(flightMutex_);
      for (const auto& row : gone) undeletedIDs_.push_back(row.ID);
    }
  }
  {
    std::lock_guard flight(flightMutex_);
    while (!flight_.empty() && flight_.front().mark <= mark) flight_.pop_front();
    writeSendingMarkLocked();
  }
  flightChanged_.notify_all();
}

std::vector<std::int64_t> Storer::inFlightIDsLocked(bool with_returned) const {
  std::vector<std::int64_t> ids;
  for (const auto& page : flight_) {
    for (const auto& row : page.rows) {
      if (with_returned || !row.returned) ids.push_back(row.id);
    }
  }
  return ids;
}

void Storer::forgetUndeletedLocked() {
  std::lock_guard flight(flightMutex_);
  undeletedIDs_.clear();
  writeSendingMarkLocked();
}

void Storer::writeSendingMarkLocked() {
  if (sendingMarkPath_.empty()) return;
  auto ids = inFlightIDsLocked(false);
  ids.insert(ids.end(), undeletedIDs_.begin(), undeletedIDs_.end());
  std::error_code ignored;
  if (ids.empty()) {
    std::filesystem::remove(sendingMarkPath_, ignored);
    return;
  }
  std::string text;
  for (const std::int64_t id : ids) text += std::to_string(id) + "\n";
  // Only a count in the log hangs on it: one rename, no sync.
  const std::string temporary = sendingMarkPath_ + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return;
  }
  std::filesystem::rename(temporary, sendingMarkPath_, ignored);
}

void Storer::countUnansweredOfLastRun(database::StoreDB& db) {
  std::string path;
  {
    std::lock_guard flight(flightMutex_);
    path = sendingMarkPath_;
  }
  std::ifstream in(path);
  if (!in) return;
  std::vector<std::int64_t> ids;
  for (std::int64_t id = 0; in >> id;) ids.push_back(id);
  in.close();
  if (const auto count = db.CountIDs(ids); count && *count > 0) {
    log_.Warnf(
        "msg re-sent before the last stop and still in the store go again, the cloud may receive them "
        "twice, count:%d",
        *count);
  }
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

void Storer::sendOutBuf(const ConnnectionCliPtr& entry) {
  std::lock_guard lock(storeMutex_);
  const auto buffer = buffer_.Load();
  if (buffer->Empty()) {
    log_.Debug("msg data check, buffer empty");
    return;
  }
  log_.Infof("re-send msg data from buffer count:%d", buffer->Count());
  const std::size_t sent = buffer->SendOut([&](const MemoryBuffer::Slot& slot) {
    if (ctx_->done()) {
      log_.Warn("re-send messge handle force exit, message: cancel");
      return false;
    }
    if (!entry->Status) {
      log_.Info("re-send process canceled because connection disconnect");
      return false;
    }
    auto message = pkg::ipc::ParseMessageData(slot.text);
    if (!message) {
      // Never sendable: it goes, counted.
      log_.Error("re-send msg failed, err:" + message.error().message());
      ++dropped_;
      return true;
    }
    if (auto sent_message = entry->SendMessage(Resent(*message)); !sent_message) {
      log_.Errorf("re-send messge data failed, message:%+v", slot.text);
      return false;
    }
    return true;
  });
  if (!buffer->Empty()) log_.Warnf("re-send from buffer stopped, sent:%d, kept:%d", sent, buffer->Count());
}

void Storer::del() {
  std::lock_guard lock(storeMutex_);
  const auto db = db_.Load();
  const std::int64_t cap = sizeCap_.load();
  for (std::int64_t k = internal::util::GetCloudSetting().Store.DrainFreq;; --k) {
    if (ctx_->done()) return;
    const std::int64_t size = db->GetSize();
    if (k <= 0 && size <= cap) return;
    const auto count = db->GetCount();
    if (!count) return;
    if (*count == 0) {
      log_.Debugf("skip delete msg data, size:%d/%d,count:%d", size, cap, *count);
      return;
    }
    const auto row = conf_.DropBehavior == "oldest" ? db->GetFirst() : db->GetLast();
    if (!row) return;
    if (!*row) {
      log_.Debug("skip delete msg data, get value empty");
      return;
    }
    const auto deleted = db->Delete(**row);
    log_.Debugf("delete msg, MID:%d, db size:%d", (*row)->Mid, db->GetSize());
    if (!deleted || !*deleted) return;
    ++dropped_;
  }
}

}  // namespace voq::plugin::store
