#include "plugin/store/database/sqlite_db.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <span>

#include "corvane/sysman/users/record_mapping.h"
#include "internal/base/file_descriptor.h"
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
constexpr const char* kInsertWithID =
    R"(INSERT INTO "messages" ("msgData", "mid", "created", "id") VALUES (?, ?, ?, ?))";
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

SqliteDB::SqliteDB(std::string disk_name, std::string file_name, internal::util::Entry log)
    : targetDiskName_(std::move(disk_name)), fileName_(std::move(file_name)), log_(std::move(log)) {}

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
  return {};
}

bool SqliteDB::moveAsideLocked(const Error& why) {
  db_.reset();
  const std::string path = Path();
  const std::string aside = path + kDamagedSuffix;
  // A journal left beside an older copy would be played into this one when it is opened.
  std::error_code ignored;
  std::filesystem::remove(aside + "-journal", ignored);
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    log_.Errorf("store database is damaged and cannot be moved aside, path:%s, err:%s", path, why);
    return false;
  }
  std::filesystem::rename(path + "-journal", aside + "-journal", ignored);
  log_.Errorf("store database is damaged, kept as %s, a new one is started, err:%s", aside, why);
  return true;
}

Result<> SqliteDB::replaceDamagedLocked(const Error& why) {
  if (!moveAsideLocked(why)) return std::unexpected(why);
  if (auto opened = openLocked(false); !opened) return opened;
  carryOverLocked(Path() + kDamagedSuffix);
  return {};
}

void SqliteDB::carryOverLocked(const std::string& damaged) {
  // Part by part as they are read, so that a fresh file on a nearly full disk keeps what fits. The
  // rows keep their ids: what the engine has sent and still means to delete is found again.
  const auto salvaged = SalvageRows(damaged, [this](std::span<const Message> part) {
    try {
      insertLocked(part, true);
      return true;
    } catch (const std::exception& e) {
      log_.Errorf("carry msg into the new store database failed, err:%s", ErrorOf(e));
      return false;
    }
  });
  if (!salvaged.opened) {
    log_.Errorf("store database is damaged beyond reading, no msg carried over from %s", damaged);
    return;
  }
  log_.Warnf("store database was damaged, msg carried into the new one:%d, could not be read or kept:%d",
             salvaged.taken, salvaged.unreadable + salvaged.refused);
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

void SqliteDB::insertLocked(std::span<const Message> rows, bool keep_ids) {
  SQLite::Transaction transaction(*db_);
  SQLite::Statement insert(*db_, keep_ids ? kInsertWithID : kInsert);
  for (const auto& row : rows) {
    insert.bind(1, row.MsgData);
    insert.bind(2, static_cast<int64_t>(row.Mid));
    insert.bind(3, DatabaseTime(row.Created));
    if (keep_ids) insert.bind(4, static_cast<int64_t>(row.ID));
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
