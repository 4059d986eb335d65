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
// rows that can still be read are carried into the fresh file first, with their ids.
//
// A carry-over survives a crash and a stop: the damaged file waits under a name of its own
// (<file>.corrupt.<n>) until every row that reads is in the fresh file, beside a note of how far
// the carry got, committed after each part; the next open goes on from there, and a row that is
// already in the fresh file (a crash between a part and its note) is not carried twice. New rows
// take ids above every id of a waiting file, so that no carried row meets a stranger under its id.
// Only a file whose carry-over has ended is renamed to <file>.corrupt, replacing the one kept
// before; a second damage while a file waits sets the fresh file aside as another waiting file, and
// both are carried into the next one, oldest first, the first from its first row again (what its
// note counts went into the file set aside, which may no longer read).
//
// Open checks the file's integrity (which reads every page); a reopen, or the open that a write
// makes of a closed file, checks it at most once a minute: a store whose writes keep failing
// reopens the file after each failure, and on a large file on an SD card that check takes seconds.
// Errors that say the file is damaged need no check.
#include <SQLiteCpp/Database.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/task/context.h"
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
// Where a damaged file is kept: beside it, with this suffix (one such copy is kept, the latest); a
// damaged file whose rows are still being carried over has this suffix, a dot and a number.
inline constexpr const char* kDamagedSuffix = ".corrupt";
// Beside a waiting damaged file: how far its carry-over got.
inline constexpr const char* kCarriedSuffix = ".carried";
// The least time between two integrity checks of one file.
inline constexpr std::chrono::seconds kIntegrityCheckInterval{60};

// The points of a carry-over, in order, where a test may stop or kill it.
enum class CarryStep {
  kSetAside,       // the damaged file was renamed, the fresh one is not made yet
  kPartWritten,    // a part's rows are in the fresh file, their transaction not committed
  kPartCommitted,  // the part is committed, the note of how far the carry got not yet written
  kCarried,        // every row is carried, the damaged file not yet renamed to <file>.corrupt
};
using CarryObserver = std::function<void(CarryStep)>;

class SqliteDB final : public StoreDB {
 public:
  // The database of file_name on the disk named disk_name; nothing is opened yet. When ctx ends, a
  // carry-over that is running stops within a part and goes on at the next open after that (an
  // ended ctx leaves every other operation as it is, so that what memory holds still goes to the
  // file at a stop).
  SqliteDB(std::string disk_name, std::string file_name, internal::util::Entry log,
           internal::task::ContextPtr ctx = nullptr);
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
  std::uint64_t Generation() const override { return generation_.load(); }

  // The resolved file path; empty before the first successful lookup.
  [[nodiscard]] std::string Path() const;
  // Called with each step that a carry-over reaches, on the thread that runs it.
  void ObserveCarryForTesting(CarryObserver observer);

 private:
  // With the lock held. A damaged file found while opening is moved aside once. The pages are
  // checked when check says so, else when the last check is a minute old.
  Result<> openLocked(bool may_move_aside, bool check = false);
  Result<std::optional<Message>> first(const char* sql);
  // Throws what SQLite throws; the transaction is rolled back then.
  void insertLocked(std::span<const Message> rows);
  // Turns an operation's exception into its error, logged at error level under the operation's
  // name (the caller logs it when what is null); a damaged file is moved aside and a fresh one
  // opened (moved tells the caller).
  Error failedLocked(const char* what, const std::exception& e, bool* moved = nullptr);
  // Closes the handle, sets the damaged file (and its journal) aside as a waiting file.
  bool moveAsideLocked(const Error& why);
  // Moves the damaged file aside and opens a fresh one, which carries the readable rows over.
  Result<> replaceDamagedLocked(const Error& why);
  // With an open handle: carries the rows of every waiting file over, oldest first, until the
  // context ends or a part does not go in.
  void carryOverLocked();
  // True when the file's carry-over has ended and the file is renamed to <file>.corrupt.
  bool carryFileLocked(const std::string& damaged);
  // One part in one transaction; a row whose id holds the same message already is not carried
  // again. Throws what SQLite throws.
  void carryPartLocked(std::span<const Message> rows);
  // New rows get ids above last.
  void reserveIDsLocked(std::int64_t last);
  void observe(CarryStep step);

  const std::string targetDiskName_;
  const std::string fileName_;
  const internal::util::Entry log_;
  const internal::task::ContextPtr ctx_;
  std::atomic<std::int64_t> count_{0};
  std::atomic<std::uint64_t> generation_{0};

  // Serialises every operation but Count, GetSize and GetFree.
  std::mutex mutex_;
  std::unique_ptr<SQLite::Database> db_;
  std::optional<std::chrono::steady_clock::time_point> lastCheck_;
  CarryObserver observer_;

  // The path alone, so that GetSize never waits behind a long operation.
  mutable std::mutex pathMutex_;
  std::string path_;
};

}  // namespace voq::plugin::store::database
