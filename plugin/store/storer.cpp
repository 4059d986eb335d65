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

// The suffix of the file that names the rows sent and not yet answered.
constexpr const char* kSendingSuffix = ".sending";

// What a re-send carries of a stored message: the message, and the row it comes from (0 for an
// entry of the memory buffer).
MessageData Resent(const MessageData& stored, std::int64_t row_id) {
  MessageData message = pkg::ipc::HandedBack(stored);
  message.set_receipt(0);
  message.set_rowid(row_id);
  return message;
}

// What a sender whose message the store could not write is told.
constexpr const char* kNotWritten = "the store cannot write it now, try again later";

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

// Why no database opens, for the warning of a store that cannot start: the open's error, and when
// no disk has the setting's name (one may come later), the disks that there are.
std::string WhyNoDatabase(const Error& error) {
  std::string why = error.message();
  if (!why.starts_with("empty store path of storage:")) return why;
  const auto disks = database::GetDisks();
  if (!disks) return why + ", get disks info failed, error:" + disks.error().message();
  std::string names;
  for (const auto& disk : disks->value_or(std::vector<database::Disk>{})) {
    names += (names.empty() ? "" : ", ") + disk.Name;
  }
  return why + (names.empty() ? ", the device lists no disk" : ", no disk has that name, the device's disks: " + names);
}

}  // namespace

Storer::Storer(std::string connection_id, std::string conf_path, StorerOptions options)
    : connectionID_(std::move(connection_id)),
      confPath_(std::move(conf_path)),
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
  terminating_.Store(nullptr);
  registration_.Store(nullptr);
  resend_.Reset(log_);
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
    if (entry->SendMessage(pkg::ipc::TerminateRequest())) terminating_.Store(entry);
  }
  // After the request: a receive task that sees the stop sees whether its stream owes a reply.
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
  // Why the store cannot start is said once at warning level, and again only when the reason
  // changes: the retries themselves go to the debug log.
  std::string warned;
  while (true) {
    auto opened = db->Open();
    if (opened) break;
    log_.Debugf("failed to connect database, err:%s", opened.error());
    if (opened.error().message() != warned) {
      warned = opened.error().message();
      log_.Warnf("store cannot start, trying again every %v, err:%s", options_.open_retry,
                 WhyNoDatabase(opened.error()));
    }
    if (ctx_->wait_for(options_.open_retry)) return;
  }
  if (!warned.empty()) log_.Info("store database opened, path:" + db->Path());

  resend_.SetMarkFile(db->Path() + kSendingSuffix);
  resend_.CountLastRun(*db);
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
    // Only down the stream whose answers and hand-backs the receive task reads.
    const auto registration = registration_.Load();
    if (!registration || registration->entry != entry) continue;
    const auto buffer = buffer_.Load();
    if (const auto count = db->GetCount(); buffer->Empty() && count && *count == 0) continue;
    sendOutDB(entry, registration->number);
    sendOutBuf(entry, registration->number);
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
    const std::uint64_t registration = registration_.Load()->number;
    const auto reader = entry->Reader();
    while (true) {
      // A stream asked to terminate is read up to its reply (or until the stop's bound).
      if (ctx_->done() && terminating_.Load() != entry) {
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
        // Everything the stream held has been taken: the pages it never answered go again on the
        // next registration's stream.
        resend_.Abandon(registration);
        ctx_->wait_for(options_.receive_retry);
        break;
      }
      // What has arrived meanwhile goes into the same transaction: one sync for the lot.
      std::vector<MessageData> arrived;
      arrived.push_back(std::move(*message));
      reader->TakeReady(arrived, pkg::ipc::StreamReader::kReadAhead);
      if (takeArrived(arrived, entry)) {
        log_.Info("recv terminate message");
        return;
      }
    }
  }
}

bool Storer::takeArrived(std::vector<MessageData>& arrived, const ConnnectionCliPtr& from) {
  bool terminated = false;
  std::vector<MessageData> batch;
  const auto store = [&] {
    if (batch.empty()) return;
    storeMessages(batch, from);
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
    // A row on its way that the connection could not publish: it is still in the file.
    if (resend_.TakeBack(item.rowid())) continue;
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
    auto reply = entry->Reader()->Recv(ctx_);
    if (!reply) {
      if (ctx_->done()) break;
      log_.Error("get register response failed, err:" + reply.error().message());
      ctx_->wait_for(options_.register_retry);
      continue;
    }
    if (pkg::ipc::RegisterReceiverState(*reply)) {
      log_.Info("register receiver success");
      registration_.Store(std::make_shared<const Registration>(Registration{entry, ++registrations_}));
      registered_.Store(entry);
      return entry;
    }
    log_.Warn("incorrect register response");
    std::vector<MessageData> stray{std::move(*reply)};
    (void)takeArrived(stray, entry);
  }
  log_.Infof("register receiver failed, err:%s", "timeout");
  return nullptr;
}

void Storer::deregisterStream() {
  const auto entry = registered_.Load();
  entry->StoreRegistered = false;
  const auto reader = entry->Reader();
  if (worker_->GetClientPool().Get(connectionID_) != entry) {
    // The connection has left, or is leaving: what it handed back before it went is still read.
    log_.Info("skip deregister, connection context empty");
    drainToEnd(entry);
    return;
  }
  log_.Info("get connection success, start deregister");
  if (auto sent = entry->SendMessage(pkg::ipc::DeregisterReceiverRequest()); !sent) {
    log_.Error("send deregister request failed, err:" + sent.error().message());
    drainToEnd(entry);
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
    (void)takeArrived(stray, entry);
  }
  log_.Info("deregister receiver success");
}

void Storer::drainToEnd(const ConnnectionCliPtr& entry) {
  const auto reader = entry->Reader();
  std::int64_t kept = 0;
  while (true) {
    auto message = reader->Recv(streamCtx_);
    if (!message) break;
    std::vector<MessageData> arrived;
    arrived.push_back(std::move(*message));
    reader->TakeReady(arrived, pkg::ipc::StreamReader::kReadAhead);
    kept += static_cast<std::int64_t>(arrived.size());
    (void)takeArrived(arrived, entry);
  }
  if (kept > 0) log_.Infof("read the leaving connection's stream to its end, msg:%d", kept);
}

void Storer::storeMessages(std::span<const MessageData> messages, const ConnnectionCliPtr& from) {
  std::lock_guard lock(storeMutex_);
  const auto buffer = buffer_.Load();
  const auto& receipts = from->MessageReceipts();
  // Under "newest" the newest are what goes when the disk is about to fill: what arrives now.
  const bool refuse = conf_.DropBehavior != "oldest" && lowOnDisk(*db_.Load());
  bool awaited = false;
  for (const auto& message : messages) {
    log_.Debugf("store MID: %d", message.messageid());
    if (refuse) {
      ++dropped_;
      if (message.receipt() != 0) receipts->Settle(message.receipt(), pkg::ipc::Fate::kRefused, kNotWritten);
      continue;
    }
    std::string text = pkg::ipc::JSONText(pkg::ipc::ToJSON(message));
    const auto length = static_cast<std::int64_t>(text.size());
    if (length > largest_.load()) largest_ = length;
    MemoryBuffer::Slot slot{.created = message.created(), .mid = message.messageid(), .text = std::move(text)};
    if (message.receipt() != 0) {
      slot.receipt = message.receipt();
      slot.receipts = receipts;
      awaited = true;
    }
    buffer->Append(std::move(slot));
  }
  if (refuse) {
    // One line per batch: a full disk under steady traffic must not flood the log as well.
    log_.Warnf("disk almost full, drop msg, MID:%d, count:%d, dropped:%d", messages.front().messageid(),
               messages.size(), dropped_.load());
  }
  // A sender waits for its message to be in the file: it is not kept in memory for a batch.
  if (buffer->Full() || awaited) flushLocked();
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
  // The senders waiting for these messages hear of the outcome: in the file, or not now (the
  // message stays in memory, and may still go: a sender that tries again may make a second copy).
  for (auto& slot : buffer->Entries()) {
    if (slot.receipt == 0 || !slot.receipts) continue;
    slot.receipts->Settle(slot.receipt, stored ? pkg::ipc::Fate::kStored : pkg::ipc::Fate::kRefused,
                          stored ? std::string() : std::string(kNotWritten));
  }
  buffer->ForgetReceipts();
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

void Storer::sendOutDB(const ConnnectionCliPtr& entry, std::uint64_t registration) {
  const auto db = db_.Load();
  const auto delay = ResendDelay(conf_.SendDelayMillsecond);
  {
    std::lock_guard lock(storeMutex_);
    if (const auto undeleted = resend_.Undeleted(db->Generation()); !undeleted.empty()) {
      // Sent before, and still in the file: sending on would send them again on every pass.
      const auto deleted = db->DeleteAll(undeleted);
      if (!deleted) {
        log_.Debugf("re-send from db held: %d re-sent msg still cannot be deleted, err:%s", undeleted.size(),
                    deleted.error());
        return;
      }
      log_.Infof("re-sent msg deleted at last, count:%d, re-send from db goes on", undeleted.size());
      resend_.DeletedAtLast();
    }
  }
  // Pages go out while earlier ones wait for their answer, so that the connection never idles
  // between them; a row leaves the file only once the connection has answered for it.
  bool more = true;
  while (more && !ctx_->done()) {
    if (!resend_.Wait(options_.resend_window - 1, registration, ctx_, options_.resend_patience)) break;
    std::vector<database::Message> rows;
    {
      std::lock_guard lock(storeMutex_);
      if (!resend_.Undeleted(db->Generation()).empty()) break;
      const auto count = db->GetCount();
      if (!count) break;
      if (*count == 0) {
        log_.Debug("msg data check, db empty");
        break;
      }
      const auto on_their_way = resend_.OnTheirWay();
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
    more = sendPage(entry, registration, rows, delay);
  }
  // The pages still on their way are answered (or given up with their stream) before the pass
  // goes on: a slow link holds the pass, never sends a row twice. At the stop, the answers that
  // still come settle their pages while the stream is read to its end; what is left then stays
  // named beside the file for the next start.
  (void)resend_.Wait(0, registration, ctx_, options_.resend_patience);
}

bool Storer::sendPage(const ConnnectionCliPtr& entry, std::uint64_t registration,
                      std::span<const database::Message> rows, std::chrono::milliseconds delay) {
  const auto db = db_.Load();
  const std::int64_t mark = resend_.OpenPage(registration, db->Generation(), rows);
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
    // On its way before it is sent: the connection may hand it back at once.
    resend_.OnItsWay(mark, row.ID, row.Mid);
    if (auto sent = entry->SendMessage(Resent(*message, row.ID)); !sent) {
      log_.Errorf("re-send messge data failed, message:%+v", row.MsgData);
      resend_.NotSent(mark, row.ID);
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
  // The mark follows the rows: the connection answers it once it has dealt with every one of them.
  if (resend_.Close(mark) && !entry->SendMessage(pkg::ipc::SentCheck(mark))) {
    // No answer can come: the rows stay in the file, to be sent again.
    log_.Warnf("re-send mark not sent, msg stay in the store and go again, mark:%d", mark);
    resend_.Drop(mark);
    go_on = false;
  }
  if (!unsendable.empty()) {
    std::lock_guard lock(storeMutex_);
    if (const auto deleted = db->DeleteAll(unsendable); !deleted) {
      log_.Errorf("unsendable msg cannot be deleted, err:%s, count:%d", deleted.error(), unsendable.size());
    }
  }
  return go_on;
}

void Storer::settle(std::int64_t mark) {
  const auto db = db_.Load();
  const std::uint64_t generation = db->Generation();
  const auto answered = resend_.Collect(mark, generation);
  std::vector<database::Message> undeleted;
  {
    std::lock_guard lock(storeMutex_);
    if (!answered.rows.empty()) {
      // Out of the file before the mark forgets them: a crash in between sends them twice, never
      // not at all.
      if (const auto deleted = db->DeleteAll(answered.rows); !deleted) {
        // Remembered, not sent again: the next passes only try the delete until it succeeds.
        log_.Errorf("re-sent msg cannot be deleted, err:%s, re-send from db held until they are, count:%d",
                    deleted.error(), answered.rows.size());
        undeleted = answered.rows;
      }
    }
    // Entries of the memory buffer leave it once the cloud has them.
    if (!answered.buffered.empty()) buffer_.Load()->RemoveSeqs(answered.buffered);
  }
  resend_.Settle(mark, undeleted, generation);
}

void Storer::sendOutBuf(const ConnnectionCliPtr& entry, std::uint64_t registration) {
  // A copy of the entries goes out, without the store lock (a send may wait on a slow link while
  // hand-backs must still be stored); the entries leave the buffer only once the connection has
  // answered the mark that follows them. One handed back meanwhile is stored again as a message of
  // its own, and its original goes with the answer: one copy stays, never none.
  std::vector<MemoryBuffer::Slot> entries;
  {
    std::lock_guard lock(storeMutex_);
    const auto buffer = buffer_.Load();
    if (buffer->Empty()) {
      log_.Debug("msg data check, buffer empty");
      return;
    }
    log_.Infof("re-send msg data from buffer count:%d", buffer->Count());
    for (const auto& slot : buffer->Entries()) {
      entries.push_back(MemoryBuffer::Slot{.created = slot.created, .mid = slot.mid, .text = slot.text, .seq = slot.seq});
    }
  }
  std::vector<std::uint64_t> sent;
  std::vector<std::uint64_t> unsendable;
  for (const auto& slot : entries) {
    if (ctx_->done()) {
      log_.Warn("re-send messge handle force exit, message: cancel");
      break;
    }
    if (!entry->Status) {
      log_.Info("re-send process canceled because connection disconnect");
      break;
    }
    auto message = pkg::ipc::ParseMessageData(slot.text);
    if (!message) {
      // Never sendable: it goes, counted.
      log_.Error("re-send msg failed, err:" + message.error().message());
      ++dropped_;
      unsendable.push_back(slot.seq);
      continue;
    }
    if (auto sent_message = entry->SendMessage(Resent(*message, 0)); !sent_message) {
      log_.Errorf("re-send messge data failed, message:%+v", slot.text);
      break;
    }
    sent.push_back(slot.seq);
  }
  if (!unsendable.empty()) {
    std::lock_guard lock(storeMutex_);
    buffer_.Load()->RemoveSeqs(unsendable);
  }
  if (sent.empty()) return;
  const std::size_t count = sent.size();
  const std::int64_t mark = resend_.OpenBatch(registration, std::move(sent));
  if (!entry->SendMessage(pkg::ipc::SentCheck(mark))) {
    log_.Warnf("re-send mark not sent, msg stay in the store and go again, mark:%d", mark);
    resend_.Drop(mark);
    return;
  }
  if (!resend_.Wait(0, registration, ctx_, options_.resend_patience)) return;
  if (const auto left = buffer_.Load()->Count(); left > 0) {
    log_.Warnf("re-send from buffer stopped, sent:%d, kept:%d", count, left);
  }
}

void Storer::del() {
  std::lock_guard lock(storeMutex_);
  const auto db = db_.Load();
  const std::int64_t cap = sizeCap_.load();
  // Each cycle that drops says so at the default level, with its count: these are messages that
  // were acknowledged to their senders.
  std::int64_t count_dropped = 0;
  std::int64_t first_mid = 0;
  struct Said {
    Storer& storer;
    std::int64_t& count;
    std::int64_t& first;
    std::int64_t cap;
    ~Said() {
      if (count == 0) return;
      storer.log_.Warnf("store over its size cap of %d bytes, drop %s msg, MID:%d, count:%d, dropped:%d", cap,
                        storer.conf_.DropBehavior == "oldest" ? "oldest" : "newest", first, count,
                        storer.dropped_.load());
    }
  } said{*this, count_dropped, first_mid, cap};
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
    if (count_dropped++ == 0) first_mid = (*row)->Mid;
    ++dropped_;
  }
}

}  // namespace voq::plugin::store
