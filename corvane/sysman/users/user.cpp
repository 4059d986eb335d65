/*
 * Maps user records to the users table and their roles to link rows, and builds the JSON shown to
 * clients. Reads go through UserRecordAccess, which fills the columns and remembers the stored
 * password hash; the full reads also load the roles and gather their permissions. Add and Update
 * check the roles, let beforeSave hash a changed password, then write row and links in one
 * transaction. The remembered hash is what tells a new plain password from an unchanged one, so it
 * must be kept in step with Password.
 */
#include "corvane/sysman/users/user.h"

#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>

#include "corvane/sysman/users/db_client.h"
#include "corvane/sysman/users/tables.h"
#include "internal/gofmt/gofmt.h"

namespace voq::corvane::sysman::users {

namespace {

// The columns that reading a user fills; updated_at is not among them.
const std::vector<std::string> kUserColumns = {"id",
                                               "name",
                                               "email",
                                               "description",
                                               "password",
                                               "is_active",
                                               "expired_after",
                                               "changed_password_at",
                                               "flag",
                                               "created_at",
                                               "remind_password_expired_after"};

constexpr const char* kRecordNotFound = "record not found";

// Roles come in the order in which their links were written. The join leaves out links whose role
// no longer exists. Permissions are not read here; Read completes each role with Role::Get.
std::vector<Role> ReadUserRoles(SQLite::Database& db, std::int64_t user_id) {
  std::vector<Role> roles;
  for (const auto& row : Query(db,
                               "SELECT r.id AS id, r.created_at AS created_at, r.updated_at AS updated_at, "
                               "r.name AS name, r.description AS description FROM user_roles ur "
                               "JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = ? ORDER BY ur.rowid",
                               {user_id})) {
    Role role;
    role.ID = IntegerOf(row, "id").value_or(0);
    role.CreatedAt = TimeOf(row, "created_at").value_or(Time{});
    role.UpdatedAt = TimeOf(row, "updated_at").value_or(Time{});
    role.Name = TextOf(row, "name").value_or("");
    role.Description = TextOf(row, "description");
    roles.push_back(std::move(role));
  }
  return roles;
}

// Every role must be one of the stored ones; a store that cannot be read has none.
bool RolesAreStored(const std::vector<Role>& roles) {
  // Answered without the database, so a user with no roles passes even if the store cannot be
  // read.
  if (roles.empty()) return true;
  auto stored = WithDB([](SQLite::Database& db) -> Result<std::set<std::int64_t>> {
    std::set<std::int64_t> ids;
    for (const auto& row : Find(db, kRolesTable, {"id"}, {})) ids.insert(IntegerOf(row, "id").value_or(0));
    return ids;
  });
  if (!stored) return false;
  return std::ranges::all_of(roles, [&](const Role& role) { return stored->contains(role.ID); });
}

void WriteUserRoleLinks(SQLite::Database& db, std::int64_t user_id, const std::vector<Role>& roles) {
  for (const auto& role : roles) {
    // A role listed twice conflicts with the pair key and is skipped, so it does not fail the
    // save.
    Create(db, kUserRolesTable, {{"user_id", user_id}, {"role_id", role.ID}}, OnConflict::Ignore);
  }
}

void RemoveAll(std::string& text, const std::string& marker) {
  // An empty marker is found at every position and erases nothing, so the loop below would not
  // end.
  if (marker.empty()) return;
  // After an erase the search resumes at the same place, as the rest of the text has moved up:
  // with marker "ab", "ababx" becomes "abx" and then "x".
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) text.erase(at, marker.size());
}

nlohmann::ordered_json Optional(const auto& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

// Reads and writes the stored columns, including the record's private memory of the hash.
struct UserRecordAccess {
  // Overwrites the columns and leaves Roles and Permissions as they are.
  static void Fill(User& user, const Row& row) {
    user.ID = IntegerOf(row, "id").value_or(0);
    user.Name = TextOf(row, "name");
    user.Email = TextOf(row, "email");
    user.Description = TextOf(row, "description");
    user.Password = TextOf(row, "password");
    user.IsActive = BoolOf(row, "is_active");
    user.ExpiredAfter = TimeOf(row, "expired_after");
    user.ChangedPasswordAt = TimeOf(row, "changed_password_at");
    user.Flag = TextOf(row, "flag").value_or("");
    user.CreatedAt = TimeOf(row, "created_at").value_or(Time{});
    user.RemindPasswordExpiredAfter = TimeOf(row, "remind_password_expired_after");
    // Rows read with kUserColumns do not carry this column; UpdatedAt then keeps its value.
    if (ColumnValue(row, "updated_at") != nullptr) user.UpdatedAt = TimeOf(row, "updated_at").value_or(Time{});
    // From here on Password counts as unchanged until a caller assigns something else.
    user.storedPasswordHash_ = user.Password;
  }

  static Row ToRow(const User& user) {
    Row row;
    // Left out when 0, so that SQLite assigns the next id.
    if (user.ID != 0) row.push_back({"id", user.ID});
    row.push_back({"created_at", TimeValue(user.CreatedAt)});
    row.push_back({"updated_at", TimeValue(user.UpdatedAt)});
    row.push_back({"name", TextValue(user.Name)});
    row.push_back({"email", TextValue(user.Email)});
    row.push_back({"description", TextValue(user.Description)});
    row.push_back({"is_active", BoolValue(user.IsActive)});
    row.push_back({"password", TextValue(user.Password)});
    row.push_back({"expired_after", TimeValue(user.ExpiredAfter)});
    row.push_back({"changed_password_at", TimeValue(user.ChangedPasswordAt)});
    row.push_back({"flag", user.Flag});
    row.push_back({"remind_password_expired_after", TimeValue(user.RemindPasswordExpiredAfter)});
    return row;
  }

  // The row meeting the conditions (lowest id first) with its roles, completed like Get.
  static Result<void> Read(User& user, const Row& conditions) {
    auto loaded = WithDB([&](SQLite::Database& db) -> Result<std::pair<Row, std::vector<Role>>> {
      auto row = First(db, kUsersTable, kUserColumns, conditions, "id");
      if (!row) return Fail(kRecordNotFound);
      auto roles = ReadUserRoles(db, IntegerOf(*row, "id").value_or(0));
      return std::pair{std::move(*row), std::move(roles)};
    });
    if (!loaded) return std::unexpected(loaded.error());
    Fill(user, loaded->first);
    user.Roles = std::move(loaded->second);
    // The result is ignored: a role that cannot be completed does not fail the read of the user.
    for (auto& role : user.Roles) (void)role.Get();
    for (const auto& role : user.Roles) {
      for (const auto& permission : role.Permissions.value_or(std::vector<Permission>{})) {
        // Keeps each id once, in the order first met: roles with [a, b] and [b, c] give a, b, c.
        // Ids already in the list before the call stay.
        if (std::ranges::find(user.Permissions, permission.ID) == user.Permissions.end()) {
          user.Permissions.push_back(permission.ID);
        }
      }
    }
    return {};
  }

  // Reads the row into the user; false when there is none or it cannot be read.
  static bool ReadRow(User& user, const Row& conditions) {
    auto row = WithDB([&](SQLite::Database& db) -> Result<std::optional<Row>> {
      return First(db, kUsersTable, kUserColumns, conditions, "id");
    });
    if (!row || !*row) return false;
    Fill(user, **row);
    return true;
  }

  static std::optional<std::string> StoredHash(std::int64_t id) {
    auto hash = WithDB([&](SQLite::Database& db) -> Result<std::optional<std::string>> {
      auto row = First(db, kUsersTable, {"password"}, {{"id", id}});
      if (!row) return std::nullopt;
      return TextOf(*row, "password");
    });
    if (!hash) return std::nullopt;
    return *hash;
  }
};

// After a read both values are the stored hash, so this is false. Assigning a plain password makes
// them differ, and beforeSave makes them equal again, so a second save does not hash the hash.
bool User::hasNewPassword() const {
  return Password && Password != storedPasswordHash_;
}

Result<void> User::beforeSave() {
  if (Email) {
    // The lambda takes unsigned char because tolower is undefined for negative values.
    std::ranges::transform(*Email, Email->begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  if (hasNewPassword()) {
    auto hash = generateHashPassword(*Password);
    if (!hash) return std::unexpected(hash.error());
    Password = *hash;
    storedPasswordHash_ = std::move(*hash);
  } else if (!Password && ID != 0) {
    // The whole row is written on save, so an unset Password would replace the stored hash with
    // NULL. Fetching the hash first keeps the old password valid.
    Password = UserRecordAccess::StoredHash(ID);
    storedPasswordHash_ = Password;
  }
  return {};
}

Result<void> User::Add() {
  if (!RolesAreStored(Roles)) return Fail("invalid role");
  if (auto prepared = beforeSave(); !prepared) return prepared;
  const Time now = std::chrono::system_clock::now();
  // A creation time set by the caller is kept.
  if (CreatedAt == Time{}) CreatedAt = now;
  UpdatedAt = now;
  auto id = WithDB([&](SQLite::Database& db) -> Result<std::int64_t> {
    // If anything below throws, the transaction's destructor rolls back, so no user is left
    // without its role links.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::DEFERRED);
    const std::int64_t inserted = Create(db, kUsersTable, UserRecordAccess::ToRow(*this));
    WriteUserRoleLinks(db, inserted, Roles);
    transaction.commit();
    return inserted;
  });
  if (!id) return std::unexpected(id.error());
  // Set after the commit, so a failed Add leaves ID as it was.
  ID = *id;
  return {};
}

// With ID 0 there is no condition, and the user with the lowest id is read.
Result<void> User::Get() {
  Row conditions;
  if (ID != 0) conditions.push_back({"id", ID});
  return UserRecordAccess::Read(*this, conditions);
}

// A nonzero ID narrows the search: both name and id must then match.
Result<void> User::GetByName() {
  Row conditions = {{"name", TextValue(Name)}};
  if (ID != 0) conditions.push_back({"id", ID});
  return UserRecordAccess::Read(*this, conditions);
}

// Fills this record's columns as a side effect; roles and permissions are not loaded.
Result<std::string> User::GetNameByID() {
  auto row = WithDB([&](SQLite::Database& db) -> Result<Row> {
    auto found = First(db, kUsersTable, kUserColumns, {{"id", ID}});
    if (!found) return Fail(kRecordNotFound);
    return std::move(*found);
  });
  if (!row) return std::unexpected(row.error());
  UserRecordAccess::Fill(*this, *row);
  return Name.value_or("");
}

// More than a test: a found row overwrites this record's columns, including unsaved changes. False
// can also mean that the store could not be read.
bool User::IsExistByID() {
  return UserRecordAccess::ReadRow(*this, {{"id", ID}});
}

bool User::IsExistByName() {
  Row conditions = {{"name", TextValue(Name)}};
  if (ID != 0) conditions.push_back({"id", ID});
  return UserRecordAccess::ReadRow(*this, conditions);
}

bool User::IsAdmin() const {
  return std::ranges::any_of(Roles, [](const Role& role) { return role.ID <= 1; });
}

// Roles must be loaded before the call, since IsAdmin looks at the list in memory. The query then
// counts active users holding role 1: with two of them the answer is false, with one it depends on
// whether that one is this user. A failed read also gives false.
bool User::IsLastActiveAdmin() const {
  if (!IsAdmin()) return false;
  auto admins = WithDB([](SQLite::Database& db) -> Result<std::vector<Row>> {
    return Query(db,
                 "SELECT u.id AS id FROM users u LEFT JOIN user_roles ur ON ur.user_id = u.id "
                 "WHERE u.is_active = ? AND ur.role_id = ? GROUP BY u.id",
                 {std::int64_t{1}, std::int64_t{1}});
  });
  if (!admins || admins->size() != 1) return false;
  return IntegerOf(admins->front(), "id") == ID;
}

bool User::IsExpired() const {
  return IsExpiredAt(std::chrono::system_clock::now());
}

bool User::IsExpiredAt(Time now) const {
  // The moment of expiry itself counts as expired; without ExpiredAfter the account does not
  // expire.
  return ExpiredAfter && now >= *ExpiredAfter;
}

bool User::CanManageUser() const {
  // Permissions is filled by Get and GetByName; on a record read in another way the list may still
  // be empty.
  return std::ranges::find(Permissions, "SYS_ACCOUNT_RW") != Permissions.end();
}

Result<void> User::Update(bool password_changed_now) {
  if (!RolesAreStored(Roles)) return Fail("invalid role");
  // Has to run before beforeSave, which makes the two hashes equal and so ends the sign of a new
  // password.
  if (hasNewPassword()) {
    if (password_changed_now) {
      ChangedPasswordAt = std::chrono::system_clock::now();
    } else {
      // Clears the time of change, so a password set with password_changed_now false counts as not
      // yet changed.
      ChangedPasswordAt.reset();
    }
    RemoveAll(Flag, kPasswordMustChange);
    RemoveAll(Flag, kPasswordChangeRemind);
  }
  if (auto prepared = beforeSave(); !prepared) return prepared;
  UpdatedAt = std::chrono::system_clock::now();
  // The old role links go only together with the new row: a failed save keeps them.
  auto id = WithDB([&](SQLite::Database& db) -> Result<std::int64_t> {
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::DEFERRED);
    std::int64_t saved = ID;
    if (ID != 0) {
      // The users:: prefix is needed because the member Delete hides the function of the same
      // name. All old links go and the current Roles are written afresh, so a role taken out of
      // the list loses its link.
      users::Delete(db, kUserRolesTable, {{"user_id", ID}});
      Save(db, kUsersTable, "id", UserRecordAccess::ToRow(*this));
    } else {
      saved = Create(db, kUsersTable, UserRecordAccess::ToRow(*this));
    }
    WriteUserRoleLinks(db, saved, Roles);
    transaction.commit();
    return saved;
  });
  if (!id) return std::unexpected(id.error());
  ID = *id;
  return {};
}

void User::AddFlag(const std::string& marker) {
  // Markers are joined without a separator and found as substrings, so no marker may contain
  // another one.
  if (Flag.find(marker) != std::string::npos) return;
  Flag += marker;
  // Without a password, Update sees no new one and beforeSave fetches the stored hash. A pending
  // new password would make Update strip the change markers, possibly the one just added.
  Password.reset();
  (void)Update(true);
}

void User::RemoveFlag(const std::string& marker) {
  if (marker.empty() || Flag.find(marker) == std::string::npos) return;
  RemoveAll(Flag, marker);
  // As in AddFlag: the save keeps the stored hash and does not touch ChangedPasswordAt.
  Password.reset();
  (void)Update(true);
}

void User::Delete() const {
  // ID 0 means the record was not stored or read yet, so there is no row to delete.
  if (ID == 0) return;
  (void)WithDB([&](SQLite::Database& db) -> Result<void> {
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::DEFERRED);
    // Row and links go in one transaction, so no links to a missing user remain if the second step
    // fails.
    users::Delete(db, kUsersTable, {{"id", ID}});
    users::Delete(db, kUserRolesTable, {{"user_id", ID}});
    transaction.commit();
    return {};
  });
}

// Password must hold the stored hash, so call this after a read and before assigning a new plain
// password.
bool User::IsCorrectPassword(const std::string& password) const {
  return Password && CompareHashAndPassword(*Password, password);
}

// ordered_json keeps the order of insertion, so the order of the statements is the order of the
// output. The stored hash in Password is left out; "password" comes from UserPassword and appears
// just when that is set.
Result<std::string> User::MarshalJSON() const {
  nlohmann::ordered_json json;
  // Created as an array up front, so a user without roles shows [] and not null.
  json["roles"] = nlohmann::ordered_json::array();
  for (const auto& role : Roles) json["roles"].push_back({{"id", role.ID}, {"name", role.Name}});
  json["id"] = ID;
  json["createdAt"] = FormatRFC3339(CreatedAt);
  json["name"] = Optional(Name);
  json["email"] = Optional(Email);
  json["description"] = Optional(Description);
  json["isActive"] = Optional(IsActive);
  json["passwordChangedAt"] = ChangedPasswordAt ? nlohmann::ordered_json(FormatRFC3339(*ChangedPasswordAt)) : nullptr;
  if (!Flag.empty()) json["flag"] = Flag;
  if (UserPassword) json["password"] = *UserPassword;
  if (OldPassword) json["oldPassword"] = *OldPassword;
  if (NewPassword) json["newPassword"] = *NewPassword;
  // Unlike roles, an empty list is written as null.
  json["permissions"] = Permissions.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(Permissions);
  // The replace handler puts a substitute character for invalid UTF-8, where the default handler
  // would throw.
  return voq::internal::gofmt::HTMLEscapeJSON(json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::vector<std::map<std::string, std::int64_t>> User::MarshalRoles() const {
  std::vector<std::map<std::string, std::int64_t>> roles;
  for (const auto& role : Roles) roles.push_back({{"id", role.ID}});
  return roles;
}

}  // namespace voq::corvane::sysman::users
