#pragma once
// The account database's tables: one per record type plus the link tables between them.
#include "corvane/sysman/users/record_mapping.h"

namespace voq::corvane::sysman::users {

inline constexpr const char* kUsersTable = "users";
inline constexpr const char* kRolesTable = "roles";
inline constexpr const char* kPermissionsTable = "permissions";
inline constexpr const char* kUserRolesTable = "user_roles";
inline constexpr const char* kRolePermissionsTable = "role_permissions";

// The tables of users and roles with both link tables.
void MigrateUserAndRoleTables(SQLite::Database& db);
void MigratePermissionTable(SQLite::Database& db);

}  // namespace voq::corvane::sysman::users
