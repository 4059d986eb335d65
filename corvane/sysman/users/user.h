#pragma once
// Accounts of the platform's account store.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane/sysman/users/role.h"
#include "corvane/sysman/users/time_text.h"
#include "internal/errors/error.h"

namespace voq::corvane::sysman::users {

inline constexpr const char* kPasswordMustChange = "[passwordMustChange]";
inline constexpr const char* kPasswordChangeRemind = "[passwordChangeRemind]";

// The short form of a role in a user's JSON.
struct UserRole {
  std::int64_t ID = 0;
  std::string Name;
};

// Table "users". The record is both input and output of its operations.
//
// Password holds the bcrypt hash once the record was read from the store. To change a password,
// put the new plain text into Password: the store hashes it when it writes the record, while a
// hash that was read from the store is written back unchanged.
struct User {
  std::int64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<std::string> Name;
  std::optional<std::string> Email;
  std::optional<std::string> Description;
  std::vector<Role> Roles;
  std::optional<bool> IsActive;
  std::optional<std::string> Password;
  std::optional<Time> ExpiredAfter;
  std::optional<Time> ChangedPasswordAt;
  std::string Flag;
  std::optional<Time> RemindPasswordExpiredAfter;
  // Not stored: the request's password fields.
  std::optional<std::string> UserPassword;
  std::optional<std::string> OldPassword;
  std::optional<std::string> NewPassword;
  // Not stored: the permission ids of the user's roles, filled by Get.
  std::vector<std::string> Permissions;
  std::string Token;

  // Inserts the user with its role links; every role must be stored ("invalid role").
  [[nodiscard]] Result<void> Add();
  // Reads the user by ID (ID 0: the lowest id) with its roles, their permissions and users,
  // and the union of the roles' permission ids. Not found: "record not found", record unchanged.
  [[nodiscard]] Result<void> Get();
  // As Get, by Name (and ID when it is not 0).
  [[nodiscard]] Result<void> GetByName();
  // The lookup of a user's name by its exact id (no roles read); ID 0 matches no user.
  [[nodiscard]] Result<std::string> GetNameByID();
  [[nodiscard]] bool IsExistByID();
  [[nodiscard]] bool IsExistByName();
  [[nodiscard]] bool IsAdmin() const;
  [[nodiscard]] bool IsLastActiveAdmin() const;
  [[nodiscard]] bool IsExpired() const;
  [[nodiscard]] bool IsExpiredAt(Time now) const;
  [[nodiscard]] bool CanManageUser() const;
  // Rewrites the row and the role links; a newly set password is hashed, and then counts as
  // changed now (password_changed_now) or not (cleared, so the user must change it).
  [[nodiscard]] Result<void> Update(bool password_changed_now);
  void AddFlag(const std::string& marker);
  void RemoveFlag(const std::string& marker);
  // Deletes the row with ID and its role links.
  void Delete() const;
  [[nodiscard]] bool IsCorrectPassword(const std::string& password) const;
  [[nodiscard]] Result<std::string> MarshalJSON() const;
  [[nodiscard]] std::vector<std::map<std::string, std::int64_t>> MarshalRoles() const;

 private:
  friend struct UserRecordAccess;
  // Whether Password holds a new plain text rather than the hash read from the store.
  [[nodiscard]] bool hasNewPassword() const;
  Result<void> beforeSave();
  // The hash as read from the store, so that writing the record back does not hash it again.
  std::optional<std::string> storedPasswordHash_;
};

// bcrypt ($2b$) of the password with the store's cost; a password bcrypt cannot take (over 72
// bytes, or with a NUL byte) is an error, logged as "hash password: ...".
[[nodiscard]] Result<std::string> generateHashPassword(const std::string& password);
[[nodiscard]] bool CompareHashAndPassword(const std::string& hash, const std::string& password);

// Drops and rebuilds the users and roles tables, reloads the default permissions and roles and
// adds the built-in administrator.
void ResetDefault();

}  // namespace voq::corvane::sysman::users
