#include "corvane/sysman/users/db_client.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "corvane/sysman/users/srv_user.h"
#include "corvane/sysman/users/store_settings.h"
#include "corvane/sysman/users/tables.h"
#include "corvane/sysman/users/user.h"
#include "internal/base/text.h"

namespace voq::corvane::sysman::users {
namespace {

std::mutex open_mutex;
std::shared_ptr<DBClient> process_client;  // guarded by open_mutex
// The handle being opened on this thread: the reset and the reloads that the opening runs use
// the store like any caller and must get this handle instead of waiting for the opening.
thread_local std::shared_ptr<DBClient> opening_client;

// Only a file that is certainly absent makes a new database: any other doubt must never lead to
// a reset, which would drop every account.
Result<bool> IsNewDatabase(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return false;
  if (errno != ENOENT) return Fail(voq::internal::base::PathErrorText("stat", path, errno));
  // Made here rather than by SQLite so that it never exists with a wider mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return Fail(voq::internal::base::PathErrorText("open", path, errno));
  }
  ::close(fd);
  return true;
}

Result<std::shared_ptr<DBClient>> OpenDatabase(const StoreSettings& settings) {
  const std::string path = settings.DatabasePath();
  auto is_new = IsNewDatabase(path);
  if (!is_new) return std::unexpected(is_new.error());
  auto client =
      DBClient::Connect(path, {settings.max_open_connections, settings.max_idle_connections, settings.busy_timeout_ms});
  if (!client) {
    // Left behind, the empty file would count as an existing database next time and the
    // defaults would never be written.
    if (*is_new) ::unlink(path.c_str());
    return client;
  }
  {
    auto lease = (*client)->Acquire();
    if (!lease) return std::unexpected(lease.error());
    try {
      MigrateUserAndRoleTables(lease->db());
      MigratePermissionTable(lease->db());
    } catch (const std::exception& e) {
      // As with a failed reset step, the store stays usable for what does work.
      spdlog::warn("migrate tables: {}", e.what());
    }
  }
  if (::chmod(path.c_str(), 0600) != 0) spdlog::warn("{}", voq::internal::base::PathErrorText("chmod", path, errno));

  struct OpeningScope {
    explicit OpeningScope(std::shared_ptr<DBClient> client) { opening_client = std::move(client); }
    ~OpeningScope() { opening_client.reset(); }
  } scope(*client);
  if (*is_new) ResetDefault();
  ReloadAppPermissions();
  return client;
}

}  // namespace

DBClient::Lease::~Lease() {
  if (client_ && connection_) client_->release(std::move(connection_));
}

Result<std::shared_ptr<DBClient>> DBClient::Connect(const std::string& path, Limits limits) {
  auto client = std::make_shared<DBClient>(path, limits);
  auto first = client->connect();
  if (!first) return std::unexpected(first.error());
  std::lock_guard lock(client->mutex_);
  client->open_ = 1;
  client->idle_.push_back(std::move(*first));
  return client;
}

Result<std::unique_ptr<SQLite::Database>> DBClient::connect() const {
  try {
    // The file exists by now: a connection must never create an empty database in its place.
    auto db = std::make_unique<SQLite::Database>(path_, SQLite::OPEN_READWRITE, limits_.busy_timeout_ms);
    // Must come before the first table exists to take effect; later it changes nothing.
    db->exec("PRAGMA auto_vacuum = FULL");
    return db;
  } catch (const std::exception& e) {
    return Fail(std::string("open database: ") + e.what());
  }
}

Result<DBClient::Lease> DBClient::Acquire() {
  std::unique_lock lock(mutex_);
  returned_.wait(lock, [&] { return !idle_.empty() || open_ < limits_.max_open; });
  if (!idle_.empty()) {
    auto connection = std::move(idle_.back());
    idle_.pop_back();
    return Lease(shared_from_this(), std::move(connection));
  }
  ++open_;
  lock.unlock();
  auto connection = connect();
  if (!connection) {
    lock.lock();
    --open_;
    returned_.notify_one();
    return std::unexpected(connection.error());
  }
  return Lease(shared_from_this(), std::move(*connection));
}

void DBClient::release(std::unique_ptr<SQLite::Database> connection) {
  std::unique_ptr<SQLite::Database> closing;
  {
    std::lock_guard lock(mutex_);
    if (static_cast<int>(idle_.size()) < limits_.max_idle) {
      idle_.push_back(std::move(connection));
    } else {
      closing = std::move(connection);
      --open_;
    }
  }
  returned_.notify_one();
}

Result<std::shared_ptr<DBClient>> getDBClient() {
  if (opening_client) return opening_client;
  std::lock_guard lock(open_mutex);
  if (process_client) return process_client;
  auto client = OpenDatabase(GetStoreSettings());
  if (!client) {
    spdlog::error("open account database: {}", client.error().message());
    return client;
  }
  process_client = *client;
  return process_client;
}

void forgetDatabaseClient() {
  std::lock_guard lock(open_mutex);
  process_client.reset();
}

}  // namespace voq::corvane::sysman::users
