// Rebuilding the account store's defaults.
#include <spdlog/spdlog.h>

#include "corvane/sysman/users/db_client.h"
#include "corvane/sysman/users/store_settings.h"
#include "corvane/sysman/users/tables.h"
#include "corvane/sysman/users/user.h"

namespace voq::corvane::sysman::users {

// Never stops early: every step that fails is logged and the next one runs, so that as much of
// the defaults as possible gets written.
void ResetDefault() {
  for (const char* table : {kUsersTable, kRolesTable, kUserRolesTable, kRolePermissionsTable}) {
    auto dropped = WithDB([&](SQLite::Database& db) -> Result<void> {
      DropTable(db, table);
      return {};
    });
    if (!dropped) spdlog::warn("drop table: {}", dropped.error().message());
  }
  auto migrated = WithDB([](SQLite::Database& db) -> Result<void> {
    MigrateUserAndRoleTables(db);
    return {};
  });
  if (!migrated) spdlog::warn("migrate user and role table: {}", migrated.error().message());
  migrated = WithDB([](SQLite::Database& db) -> Result<void> {
    MigratePermissionTable(db);
    return {};
  });
  if (!migrated) spdlog::warn("migrate permission: {}", migrated.error().message());
  (void)WithDB([](SQLite::Database& db) -> Result<void> {
    DeleteAll(db, kPermissionsTable);
    return {};
  });

  ReloadPermissions();
  reloadRoles();

  Role administrators;
  administrators.ID = 1;
  (void)administrators.Get();
  User admin;
  admin.Name = "admin";
  admin.IsActive = true;
  admin.Roles = {administrators};
  admin.Password = GetStoreSettings().admin_initial_password;
  if (auto added = admin.Add(); !added) spdlog::error("failed to add default user: {}", added.error().message());
}

}  // namespace voq::corvane::sysman::users
