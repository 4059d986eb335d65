#pragma once
// The account store's one database handle: a small pool of SQLite connections to "user.db",
// opened on first use. Every store operation borrows a connection for the length of one step.
#include <SQLiteCpp/Database.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/errors/error.h"

namespace voq::corvane::sysman::users {

class DBClient : public std::enable_shared_from_this<DBClient> {
 public:
  struct Limits {
    int max_open = 20;
    int max_idle = 5;
    int busy_timeout_ms = 5000;
  };

  // A borrowed connection; goes back to the pool when destroyed.
  class Lease {
   public:
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    [[nodiscard]] SQLite::Database& db() { return *connection_; }

   private:
    friend class DBClient;
    Lease(std::shared_ptr<DBClient> client, std::unique_ptr<SQLite::Database> connection)
        : client_(std::move(client)), connection_(std::move(connection)) {}
    std::shared_ptr<DBClient> client_;
    std::unique_ptr<SQLite::Database> connection_;
  };

  // Opens the first connection to an existing file; fails when it is not an SQLite database.
  [[nodiscard]] static Result<std::shared_ptr<DBClient>> Connect(const std::string& path, Limits limits);
  DBClient(std::string path, Limits limits) : path_(std::move(path)), limits_(limits) {}

  // Waits while every allowed connection is in use.
  [[nodiscard]] Result<Lease> Acquire();
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  Result<std::unique_ptr<SQLite::Database>> connect() const;
  void release(std::unique_ptr<SQLite::Database> connection);

  const std::string path_;
  const Limits limits_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<SQLite::Database>> idle_;
  int open_ = 0;
};

// The store's process-wide handle, opening (and on a new file filling) the database on first
// use. A failure is the caller's error; the next call tries again.
[[nodiscard]] Result<std::shared_ptr<DBClient>> getDBClient();

// Drops the process-wide handle (open leases stay valid until returned).
void forgetDatabaseClient();

// Runs fn(SQLite::Database&) -> Result<T> on one borrowed connection; storage exceptions become
// the result's error.
template <class F>
auto WithDB(F&& fn) -> std::invoke_result_t<F&, SQLite::Database&> {
  using R = std::invoke_result_t<F&, SQLite::Database&>;
  auto client = getDBClient();
  if (!client) return R(std::unexpect, client.error());
  auto lease = (*client)->Acquire();
  if (!lease) return R(std::unexpect, lease.error());
  try {
    return fn(lease->db());
  } catch (const std::exception& e) {
    return R(std::unexpect, Error(e.what()));
  }
}

}  // namespace voq::corvane::sysman::users
