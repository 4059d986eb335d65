#pragma once
// A connection's message database: one SQLite file on the disk that the store setting names, with
// the table "messages". The file shrinks as rows go (auto-vacuum FULL) and keeps SQLite's rollback
// journal with synchronous=FULL, so a transaction that reported success survives a crash or a power
// cut; the engine writes and deletes in batches, one transaction each, so that it pays those syncs
// once per batch rather than once per message.
//
// The file holds buffered messages: it is made readable by its owner only. A file that SQLite
// finds damaged (at open, or as any operation's error) is moved aside, kept for whoever wants to
// recover it, and a fresh one takes its place, so that the store goes on keeping what arrives; the
// rows that can still be read are carried into the fresh file first.
//
// Open checks the file's integrity (which reads every page); a reopen, or the open that a write
// makes of a closed file, checks it at most once a minute: a store whose writes keep failing
// reopens the file after each failure, and on a large file on an SD card that check takes seconds.
// Errors that say the file is damaged need no check.
#include <SQLiteCpp/Database.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/util/log.h"
#include "plugin/store/database/store_db.h"

namespace voq::plugin::store::database {

// Creates the table "messages" and its index where they are missing, or migrates the table; in a
// new file made with auto-vacuum they take the same pages every time. Throws what SQLite throws.
void CreateMessageSchema(SQLite::Database& db);
// The error is SQLite's "database or disk is full".
[[nodiscard]] bool IsDiskFull(const Error& error);
// The error is SQLite's "database disk image is malformed" or "file is not a database".
[[nodiscard]] bool IsDamaged(const Error& error);
// Where a damaged file is kept: beside it, with this suffix (one such copy is kept, the latest).
inline constexpr const char* kDamagedSuffix = ".corrupt";
// The least time between two integrity checks of one file.
inline constexpr std::chrono::seconds kIntegrityCheckInterval{60};

class SqliteDB final : public StoreDB {
 public:
  // The database of file_name on the disk named disk_name; nothing is opened yet.
  SqliteDB(std::string disk_name, std::string file_name, internal::util::Entry log);
  SqliteDB(const SqliteDB&) = delete;
  SqliteDB& operator=(const SqliteDB&) = delete;

  Result<> Open() override;
  void Close() override;
  Result<> Reopen() override;
  Result<> Store(const Message& row) override;
  Result<> StoreAll(std::span<const Message> rows) override;
  Result<std::optional<Message>> GetFirst() override;
  Result<std::optional<Message>> GetLast() override;
  Result<> Get(int n, std::vector<Message>& destination) override;
  Result<> GetExcept(int n, std::span<const std::int64_t> ids, std::vector<Message>& destination) override;
  Result<std::int64_t> CountIDs(std::span<const std::int64_t> ids) override;
  Result<std::int64_t> GetCount() override;
  std::int64_t Count() const override { return count_.load(); }
  std::int64_t GetSize() const override;
  std::optional<std::int64_t> GetFree() const override;
  Result<bool> Delete(const Message& row) override;
  Result<std::int64_t> DeleteAll(std::span<const Message> rows) override;

  // The resolved file path; empty before the first successful lookup.
  [[nodiscard]] std::string Path() const;

 private:
  // With the lock held. A damaged file found while opening is moved aside once. The pages are
  // checked when check says so, else when the last check is a minute old.
  Result<> openLocked(bool may_move_aside, bool check = false);
  Result<std::optional<Message>> first(const char* sql);
  // Throws what SQLite throws; the transaction is rolled back then. keep_ids: the rows' own ids.
  void insertLocked(std::span<const Message> rows, bool keep_ids = false);
  // Turns an operation's exception into its error, logged at error level under the operation's
  // name (the caller logs it when what is null); a damaged file is moved aside and a fresh one
  // opened (moved tells the caller).
  Error failedLocked(const char* what, const std::exception& e, bool* moved = nullptr);
  // Closes the handle, keeps the damaged file (and its journal) aside.
  bool moveAsideLocked(const Error& why);
  // Moves the damaged file aside, opens a fresh one and carries the readable rows into it.
  Result<> replaceDamagedLocked(const Error& why);
  void carryOverLocked(const std::string& damaged);

  const std::string targetDiskName_;
  const std::string fileName_;
  const internal::util::Entry log_;
  std::atomic<std::int64_t> count_{0};

  // Serialises every operation but Count, GetSize and GetFree.
  std::mutex mutex_;
  std::unique_ptr<SQLite::Database> db_;
  std::optional<std::chrono::steady_clock::time_point> lastCheck_;

  // The path alone, so that GetSize never waits behind a long operation.
  mutable std::mutex pathMutex_;
  std::string path_;
};

}  // namespace voq::plugin::store::database
