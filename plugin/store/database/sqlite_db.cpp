#include "plugin/store/database/sqlite_db.h"

#include <sys/stat.h>

#include "corvane/sysman/users/record_mapping.h"
#include "internal/gofmt/gofmt.h"
#include "plugin/store/database/disks.h"
#include "plugin/store/database/time_text.h"

namespace voq::plugin::store::database {
namespace {

namespace mapping = corvane::sysman::users;

constexpr const char* kTable = "messages";
constexpr int kBusyTimeoutMs = 5000;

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

Message FromRow(const mapping::Row& row) {
  Message message;
  message.ID = mapping::IntegerOf(row, "id").value_or(0);
  message.MsgData = mapping::TextOf(row, "msgData").value_or("");
  message.Mid = mapping::IntegerOf(row, "mid").value_or(0);
  // An unreadable time counts as the oldest, so the time-to-live purge takes the row first.
  message.Created = ParseDatabaseTime(mapping::TextOf(row, "created").value_or("")).value_or(0);
  return message;
}

}  // namespace

SqliteDB::SqliteDB(std::string disk_name, std::string file_name, internal::util::Entry log)
    : targetDiskName_(std::move(disk_name)), fileName_(std::move(file_name)), log_(std::move(log)) {}

std::string SqliteDB::Path() const {
  std::lock_guard lock(pathMutex_);
  return path_;
}

Result<> SqliteDB::Open() {
  std::lock_guard lock(mutex_);
  std::string path;
  if (auto found = GetMountPath(targetDiskName_, fileName_)) path = found->path;
  if (path.empty()) return Fail(internal::gofmt::Sprintf("empty store path of storage:%s", targetDiskName_));
  {
    std::lock_guard path_lock(pathMutex_);
    path_ = path;
  }
  std::unique_ptr<SQLite::Database> db;
  try {
    db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBusyTimeoutMs);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  try {
    // auto_vacuum takes effect only before the first table exists.
    db->exec("PRAGMA auto_vacuum = FULL");
    db->exec("PRAGMA synchronous = FULL");
    mapping::AutoMigrate(*db, MessageTable());
    db->exec(R"(CREATE INDEX IF NOT EXISTS "idx_messages_created_id" ON "messages" ("created", "id"))");
  } catch (const std::exception& e) {
    // The table may still serve; a real fault shows at the first write.
    log_.Debugf("migrate store table failed, err:%s", e.what());
  }
  db_ = std::move(db);
  return {};
}

void SqliteDB::Close() {
  std::lock_guard lock(mutex_);
  db_.reset();
}

Result<> SqliteDB::Reopen() {
  Close();
  return Open();
}

Result<> SqliteDB::Store(const Message& row) {
  bool open = false;
  {
    std::lock_guard lock(mutex_);
    open = db_ != nullptr;
  }
  if (!open) {
    if (auto opened = Open(); !opened) return Fail("failed to open database, err:" + opened.error().message());
  }
  {
    std::lock_guard lock(mutex_);
    if (!db_) return Fail("failed to open database, err: db context empty");
    try {
      mapping::Create(*db_, kTable,
                      {{"msgData", row.MsgData}, {"mid", row.Mid}, {"created", DatabaseTime(row.Created)}});
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  }
  if (log_.enabled(spdlog::level::debug)) {
    log_.Debugf("store >> MID:%d, CreateAt:%v, db size:%d", row.Mid, LogTime(row.Created), GetSize());
  }
  return {};
}

std::optional<Message> SqliteDB::first(const char* sql) {
  std::lock_guard lock(mutex_);
  if (!db_) return std::nullopt;
  try {
    const auto rows = mapping::Query(*db_, sql, {});
    if (rows.empty()) return std::nullopt;
    return FromRow(rows.front());
  } catch (const std::exception& e) {
    log_.Debugf("read store failed, err:%s", e.what());
    return std::nullopt;
  }
}

std::optional<Message> SqliteDB::GetFirst() {
  return first(kFirst);
}

std::optional<Message> SqliteDB::GetLast() {
  return first(kLast);
}

void SqliteDB::Get(int n, std::vector<Message>& destination) {
  std::lock_guard lock(mutex_);
  if (!db_ || n <= 0) return;
  try {
    for (const auto& row : mapping::Query(*db_, kPage, {static_cast<std::int64_t>(n)})) {
      destination.push_back(FromRow(row));
    }
  } catch (const std::exception& e) {
    log_.Debugf("read store failed, err:%s", e.what());
  }
}

std::int64_t SqliteDB::GetCount() {
  std::lock_guard lock(mutex_);
  std::int64_t count = 0;
  if (db_) {
    try {
      count = mapping::Count(*db_, kTable, {});
    } catch (const std::exception& e) {
      log_.Debugf("count store failed, err:%s", e.what());
    }
  }
  count_ = count;
  return count;
}

std::int64_t SqliteDB::GetSize() const {
  const std::string path = Path();
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<std::int64_t>(info.st_size);
}

bool SqliteDB::Delete(const Message& row) {
  std::lock_guard lock(mutex_);
  if (!db_) return false;
  try {
    return mapping::Delete(*db_, kTable, {{"id", row.ID}}) > 0;
  } catch (const std::exception& e) {
    log_.Debugf("delete store row failed, err:%s", e.what());
    return false;
  }
}

}  // namespace voq::plugin::store::database
