/*
 * Describes the five account tables as column lists with their constraints and passes them to
 * AutoMigrate. Users and roles are migrated together with both link tables, permissions in a call
 * of their own. Column names are repeated as plain strings where rows are read and written, so a
 * rename here has to be made there too.
 */
#include "corvane/sysman/users/tables.h"

namespace voq::corvane::sysman::users {
namespace {

// AUTOINCREMENT keeps SQLite from giving the id of a deleted user to a new one. As password is NOT
// NULL, a save must supply the hash even when it does not change.
const TableSpec& UsersTable() {
  static const TableSpec table{kUsersTable,
                               {{"id", "integer", "PRIMARY KEY AUTOINCREMENT"},
                                {"created_at", "datetime", ""},
                                {"updated_at", "datetime", ""},
                                {"name", "text", "NOT NULL UNIQUE"},
                                {"email", "text", ""},
                                {"description", "text", ""},
                                {"is_active", "numeric", ""},
                                {"password", "text", "NOT NULL"},
                                {"expired_after", "datetime", ""},
                                {"changed_password_at", "datetime", ""},
                                {"flag", "text", ""},
                                {"remind_password_expired_after", "datetime", ""}},
                               ""};
  return table;
}

const TableSpec& RolesTable() {
  static const TableSpec table{kRolesTable,
                               {{"id", "integer", "PRIMARY KEY AUTOINCREMENT"},
                                {"created_at", "datetime", ""},
                                {"updated_at", "datetime", ""},
                                {"name", "text", "NOT NULL UNIQUE"},
                                {"description", "text", ""}},
                               ""};
  return table;
}

// NOT NULL is spelled out because SQLite otherwise accepts NULL in a primary key that is not an
// integer.
const TableSpec& PermissionsTable() {
  static const TableSpec table{
      kPermissionsTable,
      {{"id", "text", "NOT NULL PRIMARY KEY"}, {"name", "text", ""}, {"description", "text", ""}},
      ""};
  return table;
}

// The pair is the key, so a user holds a role at most once; WriteUserRoleLinks relies on this
// conflict to skip repeated roles. ReadUserRoles sorts by rowid, so the table must keep its rowid.
const TableSpec& UserRolesTable() {
  static const TableSpec table{kUserRolesTable,
                               {{"user_id", "integer", ""}, {"role_id", "integer", ""}},
                               R"(PRIMARY KEY ("user_id", "role_id"))"};
  return table;
}

// The pair is the key, so a permission is linked to a role at most once.
const TableSpec& RolePermissionsTable() {
  static const TableSpec table{kRolePermissionsTable,
                               {{"role_id", "integer", ""}, {"permission_id", "text", ""}},
                               R"(PRIMARY KEY ("role_id", "permission_id"))"};
  return table;
}

}  // namespace

void MigrateUserAndRoleTables(SQLite::Database& db) {
  AutoMigrate(db, UsersTable());
  AutoMigrate(db, RolesTable());
  AutoMigrate(db, UserRolesTable());
  AutoMigrate(db, RolePermissionsTable());
}

void MigratePermissionTable(SQLite::Database& db) {
  AutoMigrate(db, PermissionsTable());
}

}  // namespace voq::corvane::sysman::users
