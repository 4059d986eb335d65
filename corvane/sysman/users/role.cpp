/*
 * Stores each role as one row plus link rows that tie it to permissions and users, and builds it
 * again from those tables. Add and Update first settle the permission list with fillPermissions,
 * then write the row and its links in one transaction, so a failed write leaves no half of them
 * behind. The readers turn a row into a Role and then fill in its links through joins. The default
 * file is loaded through the same Add, which checks ids against the stored permissions, so
 * permissions must be in the store before roles are loaded.
 */
#include "corvane/sysman/users/role.h"

#include <SQLiteCpp/Transaction.h>
#include <spdlog/spdlog.h>

#include <filesystem>

#include "corvane/sysman/users/db_client.h"
#include "corvane/sysman/users/store_settings.h"
#include "corvane/sysman/users/tables.h"
#include "corvane/sysman/users/yaml_files.h"

namespace voq::corvane::sysman::users {
namespace {

const std::vector<std::string> kRoleColumns = {"id", "created_at", "updated_at", "name", "description"};

Role RoleFromRow(const Row& row) {
  Role role;
  role.ID = IntegerOf(row, "id").value_or(0);
  role.CreatedAt = TimeOf(row, "created_at").value_or(Time{});
  role.UpdatedAt = TimeOf(row, "updated_at").value_or(Time{});
  role.Name = TextOf(row, "name").value_or("");
  role.Description = TextOf(row, "description");
  return role;
}

Row RoleRow(const Role& role) {
  Row row;
  // ID 0 means not stored yet: the column is left out so that the database picks the id, which
  // Create then returns.
  if (role.ID != 0) row.push_back({"id", role.ID});
  row.push_back({"created_at", TimeValue(role.CreatedAt)});
  row.push_back({"updated_at", TimeValue(role.UpdatedAt)});
  row.push_back({"name", role.Name});
  row.push_back({"description", TextValue(role.Description)});
  return row;
}

// The role's permissions and users, in the order their links were made.
void ReadRoleLinks(SQLite::Database& db, Role& role) {
  std::vector<Permission> permissions;
  // The inner join skips links whose permission is no longer stored. A role linked to c and then a
  // reads back as c, a.
  for (const auto& row : Query(db,
                               "SELECT p.id AS id, p.name AS name, p.description AS description "
                               "FROM role_permissions rp JOIN permissions p ON p.id = rp.permission_id "
                               "WHERE rp.role_id = ? ORDER BY rp.rowid",
                               {role.ID})) {
    permissions.push_back(
        {TextOf(row, "id").value_or(""), TextOf(row, "name").value_or(""), TextOf(row, "description").value_or("")});
  }
  // Set even when no link was found, so after a read an empty list means "no permissions";
  // GetRoles relies on this when it dereferences the optional unchecked.
  role.Permissions = std::move(permissions);
  role.Users.clear();
  for (const auto& row : Query(db,
                               "SELECT u.id AS id, u.name AS name FROM user_roles ur "
                               "JOIN users u ON u.id = ur.user_id WHERE ur.role_id = ? ORDER BY ur.rowid",
                               {role.ID})) {
    role.Users.push_back({IntegerOf(row, "id").value_or(0), TextOf(row, "name")});
  }
}

// Link rows that exist already stay as they are.
void WriteRoleLinks(SQLite::Database& db, const Role& role) {
  for (const auto& permission : role.Permissions.value_or(std::vector<Permission>{})) {
    Create(db, kRolePermissionsTable, {{"role_id", role.ID}, {"permission_id", permission.ID}}, OnConflict::Ignore);
  }
  // Update does not clear user links, so users read by Get meet their own rows here; without
  // Ignore that conflict would throw and undo the whole update.
  for (const auto& user : role.Users) {
    Create(db, kUserRolesTable, {{"user_id", user.ID}, {"role_id", role.ID}}, OnConflict::Ignore);
  }
}

std::string DefaultFile(const char* preferred, const char* fallback) {
  const std::filesystem::path folder = GetStoreSettings().default_folder;
  std::error_code error;
  // The error_code overload does not throw, so a folder that cannot be examined counts as having
  // no preferred file. The fallback path is returned unchecked; whoever reads it gets the error.
  if (std::filesystem::exists(folder / preferred, error)) return (folder / preferred).string();
  return (folder / fallback).string();
}

}  // namespace

// PermissionsBody wins over Permissions when both are present, and with neither the role ends up
// with an empty list. Ids keep their order: a body of c, a gives the records of c and then a.
Result<void> Role::fillPermissions() {
  if (Permissions && !PermissionsBody) return {};
  const PermSet stored = GetPermissionSet();
  std::vector<Permission> rebuilt;
  for (const auto& id : PermissionsBody.value_or(std::vector<std::string>{})) {
    const auto found = stored.find(id);
    // One unknown id refuses the whole list, and Permissions keeps its former value because the
    // new list is built aside.
    if (found == stored.end()) return Fail("invalid permission");
    rebuilt.push_back(found->second);
  }
  Permissions = std::move(rebuilt);
  return {};
}

Result<void> Role::Add() {
  if (auto filled = fillPermissions(); !filled) return filled;
  const Time now = std::chrono::system_clock::now();
  if (CreatedAt == Time{}) CreatedAt = now;
  UpdatedAt = now;
  return WithDB([&](SQLite::Database& db) -> Result<void> {
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::DEFERRED);
    // The links need the new id, but this object gets it only after the commit. If a step throws,
    // the transaction rolls back on destruction and ID still has its old value.
    Role inserted = *this;
    inserted.ID = Create(db, kRolesTable, RoleRow(*this));
    WriteRoleLinks(db, inserted);
    transaction.commit();
    ID = inserted.ID;
    return {};
  });
}

Result<void> Role::Update() {
  if (auto filled = fillPermissions(); !filled) return filled;
  bool stored = false;
  if (ID != 0) {
    Role probe;
    probe.ID = ID;
    // Looks the role up with a separate object, since Get would overwrite the edits waiting in
    // this one.
    stored = probe.Get().has_value();
  }
  UpdatedAt = std::chrono::system_clock::now();
  return WithDB([&](SQLite::Database& db) -> Result<void> {
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::DEFERRED);
    Role saved = *this;
    // Clearing the links first is what removes permissions no longer listed. The qualifier is
    // required: inside a member function, plain Delete would find Role::Delete.
    if (stored) users::Delete(db, kRolePermissionsTable, {{"role_id", ID}});
    if (ID == 0) {
      saved.ID = Create(db, kRolesTable, RoleRow(*this));
    } else {
      // Save also inserts when no row has this id, so a role with a chosen id can be created
      // through Update.
      Save(db, kRolesTable, "id", RoleRow(*this));
    }
    WriteRoleLinks(db, saved);
    transaction.commit();
    ID = saved.ID;
    return {};
  });
}

// The check looks at the Users this object carries, not at the table, so call Get first. Nothing
// is returned; a caller has to read the role again to learn whether it went.
void Role::Delete() const {
  // A role still held by a user stays.
  if (!Users.empty() || ID == 0) return;
  (void)WithDB([&](SQLite::Database& db) -> Result<void> {
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::DEFERRED);
    users::Delete(db, kRolesTable, {{"id", ID}});
    users::Delete(db, kRolePermissionsTable, {{"role_id", ID}});
    transaction.commit();
    return {};
  });
}

bool Role::IsExistByName() {
  Row conditions = {{"name", Name}};
  if (ID != 0) conditions.push_back({"id", ID});
  auto found = WithDB([&](SQLite::Database& db) -> Result<std::optional<Row>> {
    return First(db, kRolesTable, kRoleColumns, conditions);
  });
  // Only a role that is certainly absent may be created anew.
  if (!found) return true;
  // The outer result tells whether the read worked, the inner optional whether a row matched. On a
  // match only the row's own columns are copied; Permissions and Users stay as they were.
  if (!*found) return false;
  const Role read = RoleFromRow(**found);
  ID = read.ID;
  CreatedAt = read.CreatedAt;
  UpdatedAt = read.UpdatedAt;
  Name = read.Name;
  Description = read.Description;
  return true;
}

Result<void> Role::Get() {
  auto read = WithDB([&](SQLite::Database& db) -> Result<Role> {
    Row conditions;
    if (ID != 0) conditions.push_back({"id", ID});
    auto row = First(db, kRolesTable, kRoleColumns, conditions, "id");
    if (!row) return Fail("record not found");
    Role role = RoleFromRow(*row);
    ReadRoleLinks(db, role);
    return role;
  });
  // Nothing is assigned until the read has succeeded, so a failure leaves the object untouched.
  // PermissionsBody is never changed here: one left from earlier still overrides Permissions in
  // the next Update.
  if (!read) return std::unexpected(read.error());
  ID = read->ID;
  CreatedAt = read->CreatedAt;
  UpdatedAt = read->UpdatedAt;
  Name = read->Name;
  Description = read->Description;
  Permissions = std::move(read->Permissions);
  Users = std::move(read->Users);
  return {};
}

std::vector<Role> GetRoles() {
  auto roles = WithDB([](SQLite::Database& db) -> Result<std::vector<Role>> {
    std::vector<Role> list;
    for (const auto& row : Find(db, kRolesTable, kRoleColumns, {}, "id")) {
      Role role = RoleFromRow(row);
      ReadRoleLinks(db, role);
      std::vector<std::string> ids;
      for (const auto& permission : *role.Permissions) ids.push_back(permission.ID);
      // Because the ids are filled in, a later Update of such a role follows PermissionsBody;
      // changing Permissions alone has no effect.
      role.PermissionsBody = std::move(ids);
      list.push_back(std::move(role));
    }
    return list;
  });
  return roles.value_or(std::vector<Role>{});
}

Result<void> addRolesFromFile(const std::string& path) {
  auto text = voq::internal::base::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  auto file = DecodeRoleFile(*text);
  if (!file) return std::unexpected(file.error());
  if (file->Kind != "role") {
    spdlog::error("failed to add role: unsupported kind: {}", file->Kind);
    return Fail("invalid role kind");
  }
  for (auto& role : file->Spec) {
    // The administrator role holds every permission unless the file lists its permissions.
    if (role.ID == 1) role.Permissions = GetPermissions();
    // A refused role is logged and the next one is tried, so success from this function does not
    // mean that every role was added.
    if (auto added = role.Add(); !added) spdlog::error("failed to add role: {}", added.error().message());
  }
  return {};
}

void reloadRoles() {
  (void)WithDB([](SQLite::Database& db) -> Result<void> {
    // Emptied before the file is read, so an unreadable or refused file leaves no roles at all.
    DeleteAll(db, kRolesTable);
    return {};
  });
  if (auto added = addRolesFromFile(DefaultRoleFile()); !added) {
    spdlog::error("failed to add role by default file: {}", added.error().message());
  }
}

void ReloadAdminRole() {
  Role admin;
  admin.ID = 1;
  if (!admin.Get()) {
    spdlog::error("no administrator role found");
    return;
  }
  // Get came first because Update rewrites every column, and the name and creation time must
  // survive. The fresh object has no PermissionsBody, so this list is stored as given.
  admin.Permissions = GetPermissions();
  (void)admin.Update();
}

std::string DefaultRoleFile() {
  return DefaultFile("role.orvanta.yml", "role.yml");
}

}  // namespace voq::corvane::sysman::users
