#pragma once
// Roles of the account store, the default role file and the administrator role, which always
// holds every permission.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane/sysman/users/permission.h"
#include "corvane/sysman/users/time_text.h"
#include "internal/errors/error.h"

namespace voq::corvane::sysman::users {

// The users table seen from a role.
struct RoleUser {
  std::int64_t ID = 0;
  std::optional<std::string> Name;
};

// Table "roles"; the role with ID 1 is the administrator role.
struct Role {
  std::int64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string Name;
  std::optional<std::string> Description;
  // Linked through "role_permissions"; absent until read or set.
  std::optional<std::vector<Permission>> Permissions;
  // Permission ids from a role file or filled by GetRoles; not stored.
  std::optional<std::vector<std::string>> PermissionsBody;
  // Linked through "user_roles".
  std::vector<RoleUser> Users;

  // Inserts the row with its permission and user links.
  [[nodiscard]] Result<void> Add();
  // Rewrites the row and its permission links; adds user links.
  [[nodiscard]] Result<void> Update();
  // Deletes the role only while Users is empty.
  void Delete() const;
  // Reads the row named Name (and with ID when it is not 0); only "no such row" counts as absent.
  [[nodiscard]] bool IsExistByName();
  // Reads the role by ID (ID 0: the lowest id) with its permissions and users.
  [[nodiscard]] Result<void> Get();
  // Rebuilds Permissions from PermissionsBody when that is present or Permissions is absent.
  [[nodiscard]] Result<void> fillPermissions();
};

// A role file: "kind" must be "role".
struct FileWrapper {
  std::string Kind;
  std::string Version;
  std::vector<Role> Spec;
};

// Every role with its permissions (ids also in PermissionsBody) and users; empty when reading fails.
[[nodiscard]] std::vector<Role> GetRoles();
[[nodiscard]] Result<void> addRolesFromFile(const std::string& path);
// Empties the roles table and loads the default role file.
void reloadRoles();
// Gives the administrator role every stored permission.
void ReloadAdminRole();

// "role.orvanta.yml" in the default folder when it exists, else "role.yml" there.
[[nodiscard]] std::string DefaultRoleFile();

}  // namespace voq::corvane::sysman::users
