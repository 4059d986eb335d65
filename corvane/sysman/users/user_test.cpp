/*
 * Drives the account store through User's own operations and checks the outcome either with a
 * fresh read through the same interface or with SQL on the database file. The fixture builds on
 * StoreTest: a test changes settings_ or the files below root_, calls UseSettings() where needed,
 * and the next getDBClient() opens or creates the store. The SQL helpers open the file themselves,
 * so something must have opened the store before they run. Since User is both input and output,
 * many tests read into a new record, so that what they compare can only have come from the store.
 */
#include "corvane/sysman/users/user.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/stat.h>

#include <latch>
#include <thread>

#include "corvane/sysman/users/store_test_fixture.h"

namespace voq::corvane::sysman::users {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

User WithID(std::int64_t id) {
  User user;
  user.ID = id;
  return user;
}

User Named(const std::string& name) {
  User user;
  user.Name = name;
  return user;
}

// The id is enough to link a role; Get brings the stored name back, as the "viewer" check shows. A
// name is passed only where the record is printed without being stored.
Role RoleWithID(std::int64_t id, const std::string& name = "") {
  Role role;
  role.ID = id;
  role.Name = name;
  return role;
}

class UserStoreTest : public StoreTest {
 protected:
  // What is on disk, read past the store.
  std::string StoredHash(std::int64_t id) {
    // OPEN_READONLY does not create a missing file, so the constructor throws if no test step has
    // opened the store yet.
    SQLite::Database db(DatabasePath().string(), SQLite::OPEN_READONLY);
    SQLite::Statement query(db, "SELECT password FROM users WHERE id = ?");
    query.bind(1, static_cast<int64_t>(id));
    // A missing row gives a text no bcrypt hash can equal, so a comparison with a hash fails
    // instead of the helper throwing.
    return query.executeStep() ? query.getColumn(0).getString() : "<none>";
  }
  std::int64_t CountRows(const std::string& sql) {
    SQLite::Database db(DatabasePath().string(), SQLite::OPEN_READONLY);
    // execAndGet needs a result row; the count(*) queries passed here give one even when nothing
    // matches.
    return db.execAndGet(sql).getInt64();
  }

  // The password follows from the name, so "eve" signs in with "eve-password", which later checks
  // rely on. The returned record carries the ID that Add assigned. EXPECT is used because ASSERT
  // cannot return from a function that has a value to give.
  User AddUser(const std::string& name, std::vector<std::int64_t> role_ids, bool active = true) {
    User user;
    user.Name = name;
    user.IsActive = active;
    user.Password = name + "-password";
    for (auto id : role_ids) user.Roles.push_back(RoleWithID(id));
    EXPECT_TRUE(user.Add()) << name;
    return user;
  }
};

TEST_F(UserStoreTest, FirstUseCreatesPrivateDatabaseWithDefaults) {
  ASSERT_TRUE(getDBClient());

  struct stat info {};
  ASSERT_EQ(::stat(DatabasePath().c_str(), &info), 0);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600, readable and
  // writable by its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  SQLite::Database db(DatabasePath().string(), SQLite::OPEN_READONLY);
  // SQLite takes this setting directly only before the first table exists; afterwards it needs a
  // VACUUM, so the mode has to be chosen when the file is created.
  EXPECT_EQ(db.execAndGet("PRAGMA auto_vacuum").getInt(), 1);  // FULL

  User admin;
  admin.Name = "admin";
  ASSERT_TRUE(admin.GetByName());
  EXPECT_EQ(admin.IsActive, true);
  ASSERT_EQ(admin.Roles.size(), 1u);
  EXPECT_EQ(admin.Roles[0].ID, 1);
  // The administrator role holds every permission; the password comes from the settings.
  EXPECT_EQ(admin.Permissions, (std::vector<std::string>{"SYS_ACCOUNT_RW", "a", "b", "c"}));
  EXPECT_TRUE(admin.CanManageUser());
  EXPECT_TRUE(admin.IsCorrectPassword("initial-admin-secret"));
  // The 04 is bcrypt's cost, 2^4 = 16 rounds and the lowest it allows, which keeps the many hashes
  // in these tests quick.
  EXPECT_TRUE(StoredHash(admin.ID).starts_with("$2b$04$"));
}

TEST_F(UserStoreTest, ExistingDatabaseKeepsItsUsersAcrossRestarts) {
  User bob = AddUser("bob", {2});
  User admin;
  admin.Name = "admin";
  ASSERT_TRUE(admin.GetByName());
  admin.Password = "changed-admin-secret";
  ASSERT_TRUE(admin.Update(true));

  UseSettings();  // a new process on the same file
  ASSERT_TRUE(getDBClient());
  User again = WithID(bob.ID);
  ASSERT_TRUE(again.Get());
  EXPECT_EQ(again.Name, "bob");
  // Had reopening rebuilt the defaults as ResetDefault does, the administrator would be back at
  // its initial password.
  ASSERT_TRUE(admin.Get());
  EXPECT_TRUE(admin.IsCorrectPassword("changed-admin-secret"));
}

TEST_F(UserStoreTest, OpenFailuresAreErrorsAndNeverReset) {
  // A database that cannot be examined or opened must not be replaced by the defaults.
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> prepare;
  };
  const std::vector<Case> cases = {
      {"folder is a file",
       [](const fs::path& folder) {
         // The loop has already created the folder, and a file cannot be written over a directory.
         fs::remove_all(folder);
         WriteText(folder, "not a folder");
       }},
      {"symbolic link loop",
       [](const fs::path& folder) { fs::create_symlink(folder / "user.db", folder / "user.db"); }},
      {"not a database", [](const fs::path& folder) { WriteText(folder / "user.db", "precious bytes, not SQLite\n"); }},
      {"missing folder", [](const fs::path& folder) { fs::remove_all(folder); }},  // stays last
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root_ / c.name;
    fs::create_directories(folder);
    c.prepare(folder);
    settings_.users_folder = folder.string();
    UseSettings();
    EXPECT_FALSE(getDBClient());
    User user = WithID(1);
    EXPECT_FALSE(user.Get());
    // A store that cannot be opened makes a user id look absent, the reverse of the role lookup
    // below; callers cannot tell the failure from a missing user.
    EXPECT_FALSE(user.IsExistByID());
    Role role;
    role.Name = "administrator";
    EXPECT_TRUE(role.IsExistByName());  // unknown counts as existing: nobody creates it twice
  }
  std::stringstream kept;
  kept << std::ifstream(root_ / "not a database" / "user.db").rdbuf();
  EXPECT_EQ(kept.str(), "precious bytes, not SQLite\n");
  // is_symlink examines the link itself; following this one would only end in a loop error.
  EXPECT_TRUE(fs::is_symlink(root_ / "symbolic link loop" / "user.db"));

  // The process lives on: once the folder exists the next request opens the store.
  fs::create_directories(root_ / "missing folder");
  // settings_ still names the last case's folder, so no UseSettings() is needed. It also shows
  // that a failed open is not remembered: the next call tries again.
  EXPECT_TRUE(getDBClient());
  User admin = Named("admin");
  EXPECT_TRUE(admin.GetByName());
}

TEST_F(UserStoreTest, ConcurrentFirstUseOpensOnce) {
  constexpr int kThreads = 8;
  // Holds each thread until all eight have arrived, so that the calls to getDBClient() really
  // compete.
  std::latch start(kThreads);
  // Sized up front, and each thread writes only its own element, so no lock is needed.
  std::vector<std::shared_ptr<DBClient>> seen(kThreads);
  {
    // The inner block ends by destroying the jthreads, which joins them; only then is seen
    // complete and fit to read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto client = getDBClient();
        if (client) seen[i] = *client;
      });
    }
  }
  for (const auto& client : seen) {
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client, seen[0]);
  }
  // Two threads both loading the defaults could not go unnoticed here: just the one built-in
  // administrator may exist.
  EXPECT_EQ(CountRows("SELECT count(*) FROM users"), 1);
}

TEST_F(UserStoreTest, MissingAdministratorRoleLeavesNoDefaultUser) {
  // Replaced before the first open, because that is when the defaults are loaded. With only role 2
  // on file, the administrator's role 1 cannot be found, yet opening the store still succeeds.
  WriteText(root_ / "default" / "role.yml", "kind: role\nspec:\n  - id: 2\n    name: operator\n");
  ASSERT_TRUE(getDBClient());
  EXPECT_EQ(CountRows("SELECT count(*) FROM users"), 0);
  EXPECT_NE(Log().find("failed to add default user: invalid role"), std::string::npos) << Log();
}

TEST_F(UserStoreTest, ResetDefaultDropsUsersAndRestoresAdmin) {
  AddUser("bob", {2});
  ResetDefault();
  User bob = Named("bob");
  EXPECT_FALSE(bob.IsExistByName());
  User admin = Named("admin");
  ASSERT_TRUE(admin.GetByName());
  EXPECT_TRUE(admin.IsCorrectPassword("initial-admin-secret"));
  EXPECT_EQ(CountRows("SELECT count(*) FROM roles"), 3);
}

TEST_F(UserStoreTest, GetReadsRolesAndMergesPermissions) {
  User carol = AddUser("carol", {2, 3});
  carol.Email = "Carol@Example.COM";
  ASSERT_TRUE(carol.Update(false));

  User read = WithID(carol.ID);
  ASSERT_TRUE(read.Get());
  // The address comes back in lower case, so a caller must not expect the spelling it wrote.
  EXPECT_EQ(read.Email, "carol@example.com");
  EXPECT_EQ(read.Permissions, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(read.Roles.size(), 2u);
  EXPECT_EQ(read.Roles[1].Name, "viewer");
  // Get also fills the users of each role; carol alone holds role 3.
  ASSERT_EQ(read.Roles[1].Users.size(), 1u);
  EXPECT_FALSE(read.IsAdmin());
  EXPECT_FALSE(read.CanManageUser());

  User lowest;  // ID 0: the user with the lowest id
  ASSERT_TRUE(lowest.Get());
  EXPECT_EQ(lowest.Name, "admin");

  User unknown = WithID(999);
  // A name set beforehand reveals whether a failed Get clears or half fills the record.
  unknown.Name = "kept";
  auto missing = unknown.Get();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "record not found");
  EXPECT_EQ(unknown.Name, "kept");
}

TEST_F(UserStoreTest, LookupOfNameByExactID) {
  User dave = AddUser("dave", {2});
  User lookup = WithID(dave.ID);
  EXPECT_EQ(lookup.GetNameByID().value_or("?"), "dave");
  User zero;  // unlike Get, an id of 0 names nobody
  EXPECT_FALSE(zero.GetNameByID());
  User unknown = WithID(4242);
  EXPECT_FALSE(unknown.GetNameByID());
}

TEST_F(UserStoreTest, LastActiveAdmin) {
  User admin = Named("admin");
  ASSERT_TRUE(admin.GetByName());
  EXPECT_TRUE(admin.IsLastActiveAdmin());

  User second = AddUser("second-admin", {1});
  EXPECT_FALSE(admin.IsLastActiveAdmin());
  EXPECT_FALSE(second.IsLastActiveAdmin());

  admin.IsActive = false;
  ASSERT_TRUE(admin.Update(true));
  second.IsActive = false;
  ASSERT_TRUE(second.Update(true));
  // One active administrator gave true, two gave false, and none gives false again. A false answer
  // therefore does not prove that another active administrator exists.
  EXPECT_FALSE(admin.IsLastActiveAdmin());  // no active administrator left at all

  User operator_only = AddUser("op", {2});
  EXPECT_FALSE(operator_only.IsAdmin());
  EXPECT_FALSE(operator_only.IsLastActiveAdmin());
}

TEST_F(UserStoreTest, ExpiresAtTheVeryTime) {
  const Time at = system_clock::now();
  User user;
  user.ExpiredAfter = at;
  // The limit itself counts as expired: one nanosecond earlier the account is still valid. Without
  // a date it does not expire.
  EXPECT_FALSE(user.IsExpiredAt(at - std::chrono::nanoseconds(1)));
  EXPECT_TRUE(user.IsExpiredAt(at));
  EXPECT_FALSE(User{}.IsExpired());
}

TEST_F(UserStoreTest, UpdateHashesOnlyANewPassword) {
  User eve = AddUser("eve", {2});
  const std::string first_hash = StoredHash(eve.ID);

  // Read and written back untouched: the stored hash must stay, not be hashed again.
  User read = WithID(eve.ID);
  ASSERT_TRUE(read.Get());
  read.Description = "edited";
  ASSERT_TRUE(read.Update(true));
  // bcrypt salts each hash at random, so hashing even the same password again would give another
  // text; equality proves the hash was left alone.
  EXPECT_EQ(StoredHash(eve.ID), first_hash);
  ASSERT_TRUE(read.Get());
  EXPECT_TRUE(read.IsCorrectPassword("eve-password"));

  // No password in the record at all keeps the hash too.
  User partial = WithID(eve.ID);
  partial.Name = "eve";
  ASSERT_TRUE(partial.Update(true));
  EXPECT_EQ(StoredHash(eve.ID), first_hash);

  // A new password counts as not changed yet with false: the date goes, so do the markers.
  read.Flag = std::string(kPasswordMustChange) + "x" + kPasswordChangeRemind + kPasswordMustChange;
  read.ChangedPasswordAt = system_clock::now();
  read.Password = "second-password";
  ASSERT_TRUE(read.Update(false));
  // All three markers are cut, the repeated one included, and only the x between them stays.
  // Update changes the caller's record too, hence the checks before the next Get.
  EXPECT_EQ(read.Flag, "x");
  EXPECT_FALSE(read.ChangedPasswordAt);
  ASSERT_TRUE(read.Get());
  EXPECT_FALSE(read.ChangedPasswordAt);
  EXPECT_TRUE(read.IsCorrectPassword("second-password"));
  EXPECT_FALSE(read.IsCorrectPassword("eve-password"));

  const Time before = system_clock::now();
  read.Password = "third-password";
  ASSERT_TRUE(read.Update(true));
  ASSERT_TRUE(read.Get());
  ASSERT_TRUE(read.ChangedPasswordAt);
  // The date must survive storage at the clock's full precision; a text cut to whole seconds could
  // come back earlier than before.
  EXPECT_GE(*read.ChangedPasswordAt, before);
  EXPECT_TRUE(read.IsCorrectPassword("third-password"));
}

TEST_F(UserStoreTest, PasswordsBcryptCannotTakeAreRefusedAndNothingIsWritten) {
  const std::string longest(72, 'p');
  const std::string too_long(73, 'p');
  // The length 11 counts 3 letters, the NUL and 7 more characters; without it the string would end
  // at the NUL.
  const std::string with_nul("abc\0def-ghi", 11);

  User fits = Named("fits");
  fits.Password = longest;
  ASSERT_TRUE(fits.Add());
  EXPECT_TRUE(fits.IsCorrectPassword(longest));
  EXPECT_FALSE(fits.IsCorrectPassword(too_long));  // never matches a cut-off prefix

  for (const auto& password : {too_long, with_nul}) {
    User refused = Named("refused");
    refused.Password = password;
    EXPECT_FALSE(refused.Add());
    User changed = WithID(fits.ID);
    ASSERT_TRUE(changed.Get());
    changed.Password = password;
    EXPECT_FALSE(changed.Update(true));
  }
  EXPECT_EQ(CountRows("SELECT count(*) FROM users WHERE name = 'refused'"), 0);
  User again = WithID(fits.ID);
  ASSERT_TRUE(again.Get());
  EXPECT_TRUE(again.IsCorrectPassword(longest));
  // "abc" is all that a hash of with_nul cut at its NUL would cover, so a match would mean the
  // refused update had been written.
  EXPECT_FALSE(again.IsCorrectPassword("abc"));
  EXPECT_NE(Log().find("hash password: bcrypt: password length exceeds 72 bytes"), std::string::npos);
}

TEST_F(UserStoreTest, AddRejectsUnknownRoles) {
  User user = Named("frank");
  user.Password = "frank-password";
  // Role 2 is stored and 77 is not: one unknown role refuses the whole user, and no row is left
  // behind.
  user.Roles = {RoleWithID(2), RoleWithID(77)};
  auto added = user.Add();
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), "invalid role");
  EXPECT_EQ(CountRows("SELECT count(*) FROM users WHERE name = 'frank'"), 0);
  User duplicate = Named("admin");
  duplicate.Password = "another-password";
  EXPECT_FALSE(duplicate.Add());  // the storage error for a taken name
}

TEST_F(UserStoreTest, FlagsAreAddedOnceAndRemovedEverywhere) {
  User grace = AddUser("grace", {2});
  const std::string hash = StoredHash(grace.ID);
  ASSERT_TRUE(grace.Get());
  grace.AddFlag(kPasswordMustChange);
  User read = WithID(grace.ID);
  ASSERT_TRUE(read.Get());
  EXPECT_EQ(read.Flag, kPasswordMustChange);

  // Already there: nothing is written, not even a different description.
  read.Description = "not written";
  read.AddFlag(kPasswordMustChange);
  User check = WithID(grace.ID);
  ASSERT_TRUE(check.Get());
  EXPECT_FALSE(check.Description);

  check.Flag = std::string(kPasswordChangeRemind) + "y" + kPasswordChangeRemind;
  ASSERT_TRUE(check.Update(true));
  // Both occurrences go, so "[passwordChangeRemind]y[passwordChangeRemind]" becomes "y".
  // RemoveFlag writes the row itself, as the following Get confirms.
  check.RemoveFlag(kPasswordChangeRemind);
  ASSERT_TRUE(check.Get());
  EXPECT_EQ(check.Flag, "y");
  EXPECT_EQ(StoredHash(grace.ID), hash);
}

TEST_F(UserStoreTest, DeleteRemovesTheUserAndItsRoleLinks) {
  User heidi = AddUser("heidi", {2, 3});
  User{}.Delete();  // ID 0 deletes nothing
  // The built-in administrator and heidi.
  EXPECT_EQ(CountRows("SELECT count(*) FROM users"), 2);
  heidi.Delete();
  EXPECT_FALSE(WithID(heidi.ID).IsExistByID());
  EXPECT_EQ(CountRows("SELECT count(*) FROM user_roles WHERE user_id = " + std::to_string(heidi.ID)), 0);
}

TEST_F(UserStoreTest, JsonFormNeverShowsTheHash) {
  User ivan = AddUser("ivan", {});
  ASSERT_TRUE(ivan.Get());
  const std::string json = ivan.MarshalJSON().value();
  EXPECT_TRUE(json.starts_with(R"({"roles":[],"id":)")) << json;
  // The hashes of this store begin with this prefix, so searching for it finds one under whatever
  // key it might appear.
  EXPECT_EQ(json.find("$2b$"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("permissions":null)"), std::string::npos) << json;
  // An empty flag is left out altogether, while unset optional fields are written as null.
  EXPECT_EQ(json.find("flag"), std::string::npos) << json;

  User shaped = WithID(7);
  shaped.Name = "a<b";
  shaped.UserPassword = "typed";
  shaped.Roles = {RoleWithID(2, "operator")};
  shaped.Flag = kPasswordMustChange;
  EXPECT_EQ(shaped.MarshalJSON().value(),
            R"({"roles":[{"id":2,"name":"operator"}],"id":7,"createdAt":"0001-01-01T00:00:00Z",)"
            R"("name":"a\u003cb","email":null,"description":null,"isActive":null,"passwordChangedAt":null,)"
            R"("flag":"[passwordMustChange]","password":"typed","permissions":null})");
  EXPECT_EQ(shaped.MarshalRoles(), (std::vector<std::map<std::string, std::int64_t>>{{{"id", 2}}}));
}

}  // namespace
}  // namespace voq::corvane::sysman::users
