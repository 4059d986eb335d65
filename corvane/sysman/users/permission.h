#pragma once
// Permissions of the account store and the default permission file.
#include <map>
#include <string>
#include <vector>

#include "internal/errors/error.h"

namespace voq::corvane::sysman::users {

// Table "permissions"; YAML and JSON keys "id", "name", "description".
struct Permission {
  std::string ID;
  std::string Name;
  std::string Description;

  // Inserts the row; an id that is stored already is the storage error.
  [[nodiscard]] Result<void> Add() const;
  // Deletes the row with this ID; failures are dropped.
  void Delete() const;

  bool operator==(const Permission&) const = default;
};

// Permissions by id.
using PermSet = std::map<std::string, Permission>;

// A permission file: "kind" must be "permission".
struct PermissionFile {
  std::string Kind;
  std::string Version;
  std::vector<Permission> Spec;
};

// Every stored permission ordered by id; empty when reading fails.
[[nodiscard]] std::vector<Permission> GetPermissions();
[[nodiscard]] PermSet GetPermissionSet();
// Adds every permission of the file; rows that cannot be added are skipped.
[[nodiscard]] Result<void> AddPermissionsFromFile(const std::string& path);
// Empties the table and loads the default permission file.
void ReloadPermissions();

// "permission.orvanta.yml" in the default folder when it exists, else "permission.yml" there.
[[nodiscard]] std::string DefaultPermissionFile();

}  // namespace voq::corvane::sysman::users
