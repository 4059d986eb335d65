#include "plugin/store/database/sqlite_db.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "corvane/sysman/users/record_mapping.h"
#include "internal/base/file.h"
#include "internal/base/file_descriptor.h"
#include "internal/base/text.h"
#include "internal/gofmt/gofmt.h"
#include "plugin/store/database/disks.h"
#include "plugin/store/database/salvage.h"
#include "plugin/store/database/time_text.h"

namespace voq::plugin::store::database {
namespace {

namespace mapping = corvane::sysman::users;

constexpr const char* kTable = "messages";
constexpr int kBusyTimeoutMs = 5000;
constexpr const char* kNoHandle = "failed to open database, err: db context empty";

const mapping::TableSpec& MessageTable() {
  static const mapping::TableSpec table{kTable,
                                        {{"id", "integer", "PRIMARY KEY AUTOINCREMENT"},
                                         {"msgData", "varchar(255)", ""},
                                         {"mid", "bigint", ""},
                                         {"created", "datetime", ""}},
                                        ""};
  return table;
}

// Rows are read in creation order, ties in id order: the index serves every read of the store.
constexpr const char* kFirst =
    R"(SELECT "id", "msgData", "mid", "created" FROM "messages" ORDER BY "created", "id" LIMIT 1)";
constexpr const char* kLast =
    R"(SELECT "id", "msgData", "mid", "created" FROM "messages" ORDER BY "created" DESC, "id" DESC LIMIT 1)";
constexpr const char* kPage =
    R"(SELECT "id", "msgData", "mid", "created" FROM "messages" ORDER BY "created", "id" LIMIT ?)";
constexpr const char* kInsert = R"(INSERT INTO "messages" ("msgData", "mid", "created") VALUES (?, ?, ?))";
// A carried row keeps its id; where the id is taken, the row that holds it decides (see carryPartLocked).
constexpr const char* kCarry =
    R"(INSERT OR IGNORE INTO "messages" ("msgData", "mid", "created", "id") VALUES (?, ?, ?, ?))";
constexpr const char* kSameAt =
    R"(SELECT 1 FROM "messages" WHERE "id" = ? AND "mid" = ? AND "created" = ? AND "msgData" = ?)";
constexpr const char* kSameMessage =
    R"(SELECT 1 FROM "messages" WHERE "mid" = ? AND "created" = ? AND "msgData" = ? LIMIT 1)";
// AUTOINCREMENT keeps the last id it gave in "sqlite_sequence"; a table that has never held a row
// has no entry there yet.
constexpr const char* kRaiseSequence =
    R"(UPDATE "sqlite_sequence" SET "seq" = ? WHERE "name" = 'messages' AND "seq" < ?)";
constexpr const char* kStartSequence =
    R"(INSERT INTO "sqlite_sequence" ("name", "seq") SELECT 'messages', ? WHERE NOT EXISTS (SELECT 1 FROM "sqlite_sequence" WHERE "name" = 'messages'))";
// By id and message id: a fresh file after a damaged one gives ids again, and a row that the
// engine still means to delete must not take another message with it.
constexpr const char* kDelete = R"(DELETE FROM "messages" WHERE "id" = ? AND "mid" = ?)";

Message FromRow(const mapping::Row& row) {
  Message message;
  message.ID = mapping::IntegerOf(row, "id").value_or(0);
  message.MsgData = mapping::TextOf(row, "msgData").value_or("");
  message.Mid = mapping::IntegerOf(row, "mid").value_or(0);
  // An unreadable time counts as the oldest, so the time-to-live purge takes the row first.
  message.Created = ParseDatabaseTime(mapping::TextOf(row, "created").value_or("")).value_or(0);
  return message;
}

Error ErrorOf(const std::exception& e) {
  if (const auto* sqlite = dynamic_cast<const SQLite::Exception*>(&e)) {
    // An exception of our own (a failed integrity check) has only the primary code.
    const int extended = sqlite->getExtendedErrorCode();
    return Error(e.what(), extended >= 0 ? extended : sqlite->getErrorCode());
  }
  return Error(e.what());
}

// The file exists, for its owner only, before SQLite opens it: SQLite would make it 0644, and its
// journals take the file's mode.
void MakePrivate(const std::string& path) {
  internal::base::FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.valid()) ::fchmod(fd.get(), 0600);
}

// The renames and removals in the folder of path are on disk once this returns.
void SyncFolder(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  internal::base::FileDescriptor fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

// The number n of a name "<file>.corrupt.<n>" with anything after it; none for other names.
std::optional<std::uint64_t> WaitingNumber(std::string_view name, std::string_view prefix, bool exact) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
  if (error != std::errc() || end == name.data()) return std::nullopt;
  if (exact && end != name.data() + name.size()) return std::nullopt;
  return number;
}

std::string WaitingPrefix(const std::string& path) {
  return std::filesystem::path(path).filename().string() + kDamagedSuffix + ".";
}

// The damaged files beside path whose carry-over has not ended, oldest first.
std::vector<std::string> WaitingFiles(const std::string& path) {
  const std::string prefix = WaitingPrefix(path);
  std::vector<std::pair<std::uint64_t, std::string>> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path(), error)) {
    if (auto number = WaitingNumber(entry.path().filename().string(), prefix, true)) {
      found.emplace_back(*number, entry.path().string());
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> files;
  for (auto& [number, file] : found) files.push_back(std::move(file));
  return files;
}

// A name for the next damaged file that no file, journal or note beside path has had.
std::string NextWaitingName(const std::string& path) {
  const std::string prefix = WaitingPrefix(path);
  std::uint64_t last = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path(), error)) {
    if (auto number = WaitingNumber(entry.path().filename().string(), prefix, false)) last = std::max(last, *number);
  }
  return path + kDamagedSuffix + "." + std::to_string(last + 1);
}

// How far the carry-over of a waiting file got: every row up to the id after is settled (carried,
// or counted as unreadable).
struct CarryNote {
  std::int64_t after = 0;
  std::int64_t taken = 0;
  std::int64_t unreadable = 0;
};

// A note that is missing or does not read starts the carry-over from the first row again; the
// rows it finds in the fresh file are not carried twice.
CarryNote ReadCarryNote(const std::string& damaged) {
  // Beside the database, where other programs may write: only a regular file is read.
  const auto text = internal::base::ReadRegularFile(damaged + kCarriedSuffix);
  if (!text) return {};
  CarryNote note;
  const char* at = text->data();
  const char* const end = at + text->size();
  for (auto [field, separator] : {std::pair{&note.after, ' '}, {&note.taken, ' '}, {&note.unreadable, '\n'}}) {
    const auto [next, error] = std::from_chars(at, end, *field);
    if (error != std::errc() || next == end || *next != separator || *field < 0) return {};
    at = next + 1;
  }
  if (at != end) return {};
  return note;
}

Result<> WriteCarryNote(const std::string& damaged, const CarryNote& note) {
  return internal::base::WriteFileAtomic(
      damaged + kCarriedSuffix,
      std::to_string(note.after) + " " + std::to_string(note.taken) + " " + std::to_string(note.unreadable) + "\n");
}

}  // namespace

void CreateMessageSchema(SQLite::Database& db) {
  mapping::AutoMigrate(db, MessageTable());
  db.exec(R"(CREATE INDEX IF NOT EXISTS "idx_messages_created_id" ON "messages" ("created", "id"))");
}

bool IsDiskFull(const Error& error) {
  return (error.code() & 0xff) == SQLITE_FULL;
}

bool IsDamaged(const Error& error) {
  const int primary = error.code() & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

SqliteDB::SqliteDB(std::string disk_name, std::string file_name, internal::util::Entry log,
                   internal::task::ContextPtr ctx)
    : targetDiskName_(std::move(disk_name)),
      fileName_(std::move(file_name)),
      log_(std::move(log)),
      ctx_(std::move(ctx)) {}

void SqliteDB::ObserveCarryForTesting(CarryObserver observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

void SqliteDB::observe(CarryStep step) {
  if (observer_) observer_(step);
}

std::string SqliteDB::Path() const {
  std::lock_guard lock(pathMutex_);
  return path_;
}

Result<> SqliteDB::Open() {
  std::lock_guard lock(mutex_);
  return openLocked(true, true);
}

Result<> SqliteDB::openLocked(bool may_move_aside, bool check) {
  std::string path;
  if (auto found = GetMountPath(targetDiskName_, fileName_)) path = found->path;
  if (path.empty()) return Fail(internal::gofmt::Sprintf("empty store path of storage:%s", targetDiskName_));
  {
    std::lock_guard path_lock(pathMutex_);
    path_ = path;
  }
  MakePrivate(path);
  std::unique_ptr<SQLite::Database> db;
  try {
    db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBusyTimeoutMs);
  } catch (const std::exception& e) {
    return std::unexpected(ErrorOf(e));
  }
  try {
    // A destroyed header fails the first statement; damaged pages fail the check, which reads
    // every page once, so that the store finds out now rather than at some later message.
    db->exec("PRAGMA auto_vacuum = FULL");  // takes effect only before the first table exists
    db->exec("PRAGMA synchronous = FULL");
    const auto now = std::chrono::steady_clock::now();
    if (check || !lastCheck_ || now - *lastCheck_ >= kIntegrityCheckInterval) {
      lastCheck_ = now;
      const std::string found = db->execAndGet("PRAGMA quick_check(1)").getString();
      if (found != "ok") throw SQLite::Exception("database disk image is malformed: " + found, SQLITE_CORRUPT);
    }
    CreateMessageSchema(*db);
  } catch (const std::exception& e) {
    const Error error = ErrorOf(e);
    if (IsDamaged(error)) {
      db.reset();
      if (!may_move_aside) return std::unexpected(error);
      return replaceDamagedLocked(error);
    }
    // The table may still serve; a real fault shows at the first write.
    log_.Errorf("migrate store table failed, err:%s", error);
  }
  db_ = std::move(db);
  carryOverLocked();
  return {};
}

bool SqliteDB::moveAsideLocked(const Error& why) {
  db_.reset();
  const std::string path = Path();
  // A name of its own: a damaged file whose rows are still being carried over may wait already.
  const std::string aside = NextWaitingName(path);
  // What the notes of waiting files say is carried went into this file, and may not read from it
  // now: those files are carried again from their first rows (each row once).
  std::error_code ignored;
  for (const auto& waiting : WaitingFiles(path)) std::filesystem::remove(waiting + kCarriedSuffix, ignored);
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    log_.Errorf("store database is damaged and cannot be moved aside, path:%s, err:%s", path, why);
    return false;
  }
  std::filesystem::rename(path + "-journal", aside + "-journal", ignored);
  generation_.fetch_add(1);
  log_.Errorf("store database is damaged, kept as %s, a new one is started, err:%s", aside, why);
  observe(CarryStep::kSetAside);
  return true;
}

Result<> SqliteDB::replaceDamagedLocked(const Error& why) {
  if (!moveAsideLocked(why)) return std::unexpected(why);
  return openLocked(false);
}

void SqliteDB::carryOverLocked() {
  const auto waiting = WaitingFiles(Path());
  if (waiting.empty()) return;
  // Before anything else lands in the fresh file, stopped carry-over or not.
  std::optional<std::int64_t> last;
  for (const auto& damaged : waiting) {
    if (const auto found = SalvageLastID(damaged)) last = std::max(last.value_or(*found), *found);
  }
  if (last) reserveIDsLocked(*last);
  for (const auto& damaged : waiting) {
    if (!carryFileLocked(damaged)) return;
  }
}

void SqliteDB::reserveIDsLocked(std::int64_t last) {
  try {
    SQLite::Transaction transaction(*db_);
    SQLite::Statement raise(*db_, kRaiseSequence);
    raise.bind(1, static_cast<int64_t>(last));
    raise.bind(2, static_cast<int64_t>(last));
    raise.exec();
    SQLite::Statement start(*db_, kStartSequence);
    start.bind(1, static_cast<int64_t>(last));
    start.exec();
    transaction.commit();
  } catch (const std::exception& e) {
    // The carry-over still keeps every row: one whose id is taken gets another.
    log_.Errorf("reserve ids of damaged store database failed, err:%s", ErrorOf(e));
  }
}

bool SqliteDB::carryFileLocked(const std::string& damaged) {
  CarryNote note = ReadCarryNote(damaged);
  const std::int64_t unreadable_before = note.unreadable;
  const auto salvaged = SalvageRows(
      damaged,
      [&](const SalvagePart& part) {
        try {
          carryPartLocked(part.rows);
        } catch (const std::exception& e) {
          log_.Errorf("carry msg into the new store database failed, err:%s", ErrorOf(e));
          return false;
        }
        note.after = part.rows.back().ID;
        note.taken += static_cast<std::int64_t>(part.rows.size());
        note.unreadable = unreadable_before + part.unreadable;
        observe(CarryStep::kPartCommitted);
        // Without the note the next open starts from the first row and skips what it finds: the
        // rows that the engine has sent and deleted since would be carried and sent again.
        if (auto noted = WriteCarryNote(damaged, note); !noted) {
          log_.Warnf("note carry-over progress failed, err:%s", noted.error());
        }
        return true;
      },
      note.after, ctx_);
  if (salvaged.stopped) {
    log_.Warnf("store database carry-over stopped, msg carried:%d, the rest is carried at the next open from %s",
               note.taken, damaged);
    return false;
  }
  if (salvaged.refused > 0) {
    log_.Errorf("store database carry-over paused, msg carried:%d, the rest stays in %s until the next open",
                note.taken, damaged);
    return false;
  }
  observe(CarryStep::kCarried);
  // Its rows are all in the fresh file: it takes the place of the copy kept before. The lines
  // below come after, so that whoever reads them finds the file where it stays.
  const std::string kept = Path() + kDamagedSuffix;
  std::error_code ignored;
  // A journal left beside an older copy would be played into this one when it is opened.
  std::filesystem::remove(kept + "-journal", ignored);
  const bool renamed = std::rename(damaged.c_str(), kept.c_str()) == 0;
  if (!renamed) {
    log_.Errorf("damaged store database cannot be renamed, path:%s, err:%s", damaged, internal::base::ErrnoText(errno));
  } else {
    std::filesystem::rename(damaged + "-journal", kept + "-journal", ignored);
    // The rename is on disk before the note goes: a waiting file that came back after a power cut
    // without its note would be carried again from its first row.
    SyncFolder(kept);
    std::filesystem::remove(damaged + kCarriedSuffix, ignored);
  }
  if (!salvaged.opened && note.taken == 0) {
    log_.Errorf("store database is damaged beyond reading, no msg carried over from %s", renamed ? kept : damaged);
  } else {
    log_.Warnf("store database was damaged, msg carried into the new one:%d, could not be read or kept:%d", note.taken,
               unreadable_before + salvaged.unreadable);
  }
  return true;
}

void SqliteDB::carryPartLocked(std::span<const Message> rows) {
  SQLite::Transaction transaction(*db_);
  SQLite::Statement carry(*db_, kCarry);
  SQLite::Statement same_at(*db_, kSameAt);
  SQLite::Statement same_message(*db_, kSameMessage);
  SQLite::Statement insert(*db_, kInsert);
  for (const auto& row : rows) {
    const std::string created = DatabaseTime(row.Created);
    carry.bind(1, row.MsgData);
    carry.bind(2, static_cast<int64_t>(row.Mid));
    carry.bind(3, created);
    carry.bind(4, static_cast<int64_t>(row.ID));
    const int carried = carry.exec();
    carry.reset();
    if (carried > 0) continue;
    // The id is in the fresh file already: this row, carried before a crash or by an earlier file
    // that held it too, or, where a damaged file's last id could not be read, a row that arrived
    // since. That row keeps its id and this one takes a new one, once. Only the message itself
    // tells them apart: message ids are the senders' own, and often 0.
    same_at.bind(1, static_cast<int64_t>(row.ID));
    same_at.bind(2, static_cast<int64_t>(row.Mid));
    same_at.bind(3, created);
    same_at.bind(4, row.MsgData);
    const bool same = same_at.executeStep();
    same_at.reset();
    if (same) continue;
    same_message.bind(1, static_cast<int64_t>(row.Mid));
    same_message.bind(2, created);
    same_message.bind(3, row.MsgData);
    const bool there = same_message.executeStep();
    same_message.reset();
    if (there) continue;
    insert.bind(1, row.MsgData);
    insert.bind(2, static_cast<int64_t>(row.Mid));
    insert.bind(3, created);
    insert.exec();
    insert.reset();
  }
  observe(CarryStep::kPartWritten);
  transaction.commit();
}

Error SqliteDB::failedLocked(const char* what, const std::exception& e, bool* moved) {
  const Error error = ErrorOf(e);
  if (what != nullptr) log_.Errorf("%s failed, err:%s", what, error);
  bool reopened = false;
  if (IsDamaged(error)) {
    if (auto replaced = replaceDamagedLocked(error); replaced) {
      reopened = true;
    } else if (db_ == nullptr) {
      log_.Errorf("failed to reopen database, err:%s", replaced.error());
    }
  }
  if (moved != nullptr) *moved = reopened;
  return error;
}

void SqliteDB::Close() {
  std::lock_guard lock(mutex_);
  db_.reset();
}

Result<> SqliteDB::Reopen() {
  std::lock_guard lock(mutex_);
  db_.reset();
  return openLocked(true);
}

Result<> SqliteDB::Store(const Message& row) {
  return StoreAll(std::span(&row, 1));
}

void SqliteDB::insertLocked(std::span<const Message> rows) {
  SQLite::Transaction transaction(*db_);
  SQLite::Statement insert(*db_, kInsert);
  for (const auto& row : rows) {
    insert.bind(1, row.MsgData);
    insert.bind(2, static_cast<int64_t>(row.Mid));
    insert.bind(3, DatabaseTime(row.Created));
    insert.exec();
    insert.reset();
  }
  transaction.commit();
}

Result<> SqliteDB::StoreAll(std::span<const Message> rows) {
  if (rows.empty()) return {};
  {
    std::lock_guard lock(mutex_);
    if (!db_) {
      if (auto opened = openLocked(true); !opened) {
        return std::unexpected(
            Error("failed to open database, err:" + opened.error().message(), opened.error().code()));
      }
    }
    if (!db_) return Fail(kNoHandle);
    try {
      insertLocked(rows);
    } catch (const std::exception& e) {
      bool moved = false;
      Error error = failedLocked(nullptr, e, &moved);
      if (!moved) return std::unexpected(std::move(error));
      // The rows were never in the damaged file: they go to the fresh one.
      try {
        insertLocked(rows);
      } catch (const std::exception& again) {
        return std::unexpected(failedLocked(nullptr, again));
      }
    }
  }
  if (log_.enabled(spdlog::level::debug)) {
    for (const auto& row : rows) {
      log_.Debugf("store >> MID:%+v, CreateAt:%v, db size:%d", row.Mid, LogTime(row.Created), GetSize());
    }
  }
  return {};
}

Result<std::optional<Message>> SqliteDB::first(const char* sql) {
  std::lock_guard lock(mutex_);
  if (!db_) return Fail(kNoHandle);
  try {
    const auto rows = mapping::Query(*db_, sql, {});
    if (rows.empty()) return std::optional<Message>();
    return FromRow(rows.front());
  } catch (const std::exception& e) {
    return std::unexpected(failedLocked("read store", e));
  }
}

Result<std::optional<Message>> SqliteDB::GetFirst() {
  return first(kFirst);
}

Result<std::optional<Message>> SqliteDB::GetLast() {
  return first(kLast);
}

Result<> SqliteDB::Get(int n, std::vector<Message>& destination) {
  std::lock_guard lock(mutex_);
  if (!db_) return Fail(kNoHandle);
  if (n <= 0) return {};
  try {
    for (const auto& row : mapping::Query(*db_, kPage, {static_cast<std::int64_t>(n)})) {
      destination.push_back(FromRow(row));
    }
  } catch (const std::exception& e) {
    return std::unexpected(failedLocked("read store", e));
  }
  return {};
}

namespace {

// "?, ?, ..." for count values, and the values.
std::string Placeholders(std::span<const std::int64_t> ids, std::vector<mapping::Value>& parameters) {
  std::string list;
  for (const std::int64_t id : ids) {
    list += list.empty() ? "?" : ", ?";
    parameters.emplace_back(id);
  }
  return list;
}

}  // namespace

Result<> SqliteDB::GetExcept(int n, std::span<const std::int64_t> ids, std::vector<Message>& destination) {
  if (ids.empty()) return Get(n, destination);
  std::lock_guard lock(mutex_);
  if (!db_) return Fail(kNoHandle);
  if (n <= 0) return {};
  std::vector<mapping::Value> parameters;
  const std::string sql = R"(SELECT "id", "msgData", "mid", "created" FROM "messages" WHERE "id" NOT IN ()" +
                          Placeholders(ids, parameters) + R"() ORDER BY "created", "id" LIMIT ?)";
  parameters.emplace_back(static_cast<std::int64_t>(n));
  try {
    for (const auto& row : mapping::Query(*db_, sql, parameters)) destination.push_back(FromRow(row));
  } catch (const std::exception& e) {
    return std::unexpected(failedLocked("read store", e));
  }
  return {};
}

Result<std::int64_t> SqliteDB::CountIDs(std::span<const std::int64_t> ids) {
  std::lock_guard lock(mutex_);
  if (!db_) return Fail(kNoHandle);
  if (ids.empty()) return 0;
  std::vector<mapping::Value> parameters;
  const std::string sql =
      R"(SELECT count(*) AS "n" FROM "messages" WHERE "id" IN ()" + Placeholders(ids, parameters) + ")";
  try {
    const auto rows = mapping::Query(*db_, sql, parameters);
    return rows.empty() ? 0 : mapping::IntegerOf(rows.front(), "n").value_or(0);
  } catch (const std::exception& e) {
    return std::unexpected(failedLocked("count store", e));
  }
}

Result<std::int64_t> SqliteDB::GetCount() {
  std::lock_guard lock(mutex_);
  if (!db_) return Fail(kNoHandle);
  try {
    const std::int64_t count = mapping::Count(*db_, kTable, {});
    count_ = count;
    return count;
  } catch (const std::exception& e) {
    return std::unexpected(failedLocked("count store", e));
  }
}

std::int64_t SqliteDB::GetSize() const {
  const std::string path = Path();
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<std::int64_t>(info.st_size);
}

std::optional<std::int64_t> SqliteDB::GetFree() const {
  const std::string path = Path();
  struct statvfs info {};
  if (path.empty() || ::statvfs(std::filesystem::path(path).parent_path().c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

Result<bool> SqliteDB::Delete(const Message& row) {
  auto deleted = DeleteAll(std::span(&row, 1));
  if (!deleted) return std::unexpected(deleted.error());
  return *deleted > 0;
}

Result<std::int64_t> SqliteDB::DeleteAll(std::span<const Message> rows) {
  std::lock_guard lock(mutex_);
  if (!db_) return Fail(kNoHandle);
  if (rows.empty()) return 0;
  try {
    SQLite::Transaction transaction(*db_);
    SQLite::Statement remove(*db_, kDelete);
    std::int64_t deleted = 0;
    for (const auto& row : rows) {
      remove.bind(1, static_cast<int64_t>(row.ID));
      remove.bind(2, static_cast<int64_t>(row.Mid));
      deleted += remove.exec();
      remove.reset();
    }
    transaction.commit();
    return deleted;
  } catch (const std::exception& e) {
    return std::unexpected(failedLocked("delete store row", e));
  }
}

}  // namespace voq::plugin::store::database
