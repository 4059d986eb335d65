/*
 * Stores permissions in the account database and fills their table from a YAML file. Each database
 * step runs inside WithDB, which lends a connection and turns exceptions into errors; some callers
 * here pass the error on, others drop it. A reload empties the table and then adds the default
 * file's entries one by one.
 */
#include "corvane/sysman/users/permission.h"

#include <filesystem>

#include "corvane/sysman/users/db_client.h"
#include "corvane/sysman/users/store_settings.h"
#include "corvane/sysman/users/tables.h"
#include "corvane/sysman/users/yaml_files.h"

namespace voq::corvane::sysman::users {
namespace {

Permission PermissionFromRow(const Row& row) {
  // A NULL or missing column becomes empty text, so one incomplete row does not spoil the list.
  return Permission{TextOf(row, "id").value_or(""), TextOf(row, "name").value_or(""),
                    TextOf(row, "description").value_or("")};
}

}  // namespace

Result<void> Permission::Add() const {
  return WithDB([&](SQLite::Database& db) -> Result<void> {
    Create(db, kPermissionsTable, {{"id", ID}, {"name", Name}, {"description", Description}});
    return {};
  });
}

void Permission::Delete() const {
  (void)WithDB([&](SQLite::Database& db) -> Result<void> {
    // The qualifier is needed: a plain Delete would find this member function instead of the table
    // helper.
    users::Delete(db, kPermissionsTable, {{"id", ID}});
    return {};
  });
}

std::vector<Permission> GetPermissions() {
  auto permissions = WithDB([](SQLite::Database& db) -> Result<std::vector<Permission>> {
    std::vector<Permission> list;
    for (const auto& row : Find(db, kPermissionsTable, {"id", "name", "description"}, {}, "id")) {
      list.push_back(PermissionFromRow(row));
    }
    return list;
  });
  return permissions.value_or(std::vector<Permission>{});
}

PermSet GetPermissionSet() {
  PermSet set;
  // The key is copied from ID before the value is moved, because a pair builds its first member
  // first.
  for (auto& permission : GetPermissions()) set.emplace(permission.ID, std::move(permission));
  return set;
}

Result<void> AddPermissionsFromFile(const std::string& path) {
  auto text = voq::internal::base::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  auto file = DecodePermissionFile(*text);
  if (!file) return std::unexpected(file.error());
  // The kind is checked before any row is written, so a file of another kind changes nothing.
  if (file->Kind != "permission") return Fail("Invalid permission kind");
  // A permission that is already stored (or listed twice) stays as it is.
  for (const auto& permission : file->Spec) (void)permission.Add();
  return {};
}

void ReloadPermissions() {
  (void)WithDB([](SQLite::Database& db) -> Result<void> {
    // Clearing first is what removes entries that the file no longer lists, as adding alone leaves
    // stored rows alone.
    DeleteAll(db, kPermissionsTable);
    return {};
  });
  (void)AddPermissionsFromFile(DefaultPermissionFile());
}

std::string DefaultPermissionFile() {
  const std::filesystem::path folder = GetStoreSettings().default_folder;
  std::error_code error;
  // With an error code, exists reports false instead of throwing, so a path that cannot be
  // examined falls back to the plain name.
  if (std::filesystem::exists(folder / "permission.orvanta.yml", error)) {
    return (folder / "permission.orvanta.yml").string();
  }
  return (folder / "permission.yml").string();
}

}  // namespace voq::corvane::sysman::users
