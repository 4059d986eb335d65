#pragma once
// A connection's message database: one SQLite file on the disk that the store setting names, with
// the table "messages". The file shrinks as rows go (auto-vacuum FULL) and keeps SQLite's rollback
// journal with synchronous=FULL, so a row that Store reported written survives a crash or a power
// cut.
#include <SQLiteCpp/Database.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "internal/util/log.h"
#include "plugin/store/database/store_db.h"

namespace voq::plugin::store::database {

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
  std::optional<Message> GetFirst() override;
  std::optional<Message> GetLast() override;
  void Get(int n, std::vector<Message>& destination) override;
  std::int64_t GetCount() override;
  std::int64_t Count() const override { return count_.load(); }
  std::int64_t GetSize() const override;
  bool Delete(const Message& row) override;

  // The resolved file path; empty before the first successful lookup.
  [[nodiscard]] std::string Path() const;

 private:
  std::optional<Message> first(const char* sql);

  const std::string targetDiskName_;
  const std::string fileName_;
  const internal::util::Entry log_;
  std::atomic<std::int64_t> count_{0};

  // Serialises every operation but Count and GetSize.
  std::mutex mutex_;
  std::unique_ptr<SQLite::Database> db_;

  // The path alone, so that GetSize never waits behind a long operation.
  mutable std::mutex pathMutex_;
  std::string path_;
};

}  // namespace voq::plugin::store::database
