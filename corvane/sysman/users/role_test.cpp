/*
 * Exercises permissions, roles and service records against a real store in the fixture's own
 * folder tree. Each test opens the store with getDBClient, which also loads defaults and service
 * files, so files that should affect the opening have to be written before that call. Later
 * changes to the default files take effect only through an explicit reload or reset. Results are
 * checked by reading records back through fresh objects, and failures that have no return value
 * are checked in the log.
 */
#include "corvane/sysman/users/role.h"

#include <sys/stat.h>

#include <algorithm>

#include "corvane/sysman/users/srv_user.h"
#include "corvane/sysman/users/store_test_fixture.h"
#include "corvane/sysman/users/user.h"
#include "corvane/sysman/users/yaml_files.h"

namespace voq::corvane::sysman::users {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Ids(const std::vector<Permission>& permissions) {
  std::vector<std::string> ids;
  for (const auto& permission : permissions) ids.push_back(permission.ID);
  return ids;
}

// A failed read is reported with the id but does not stop the test; the caller then gets a role
// whose Permissions is absent.
Role ReadRole(std::int64_t id) {
  Role role;
  role.ID = id;
  EXPECT_TRUE(role.Get()) << id;
  return role;
}

SrvUser Record(const std::string& source, const std::string& name) {
  SrvUser record;
  record.Source = source;
  record.Name = name;
  return record;
}

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The mask drops the file type bits, leaving just the permission bits to compare with values
  // such as 0644.
  return info.st_mode & 0777;
}

using RoleStoreTest = StoreTest;

TEST_F(RoleStoreTest, DefaultPermissionFileChoiceAndContent) {
  ASSERT_TRUE(getDBClient());
  // This name is preferred over permission.yml. The repeated x carries a name, which shows below
  // that the first entry wins: the stored name stays empty.
  WriteText(root_ / "default" / "permission.orvanta.yml",
            "kind: permission\nspec:\n  - id: x\n  - id: y\n  - id: x\n    name: again\n");
  ReloadPermissions();
  EXPECT_EQ(Ids(GetPermissions()), (std::vector<std::string>{"x", "y"}));  // listed twice, stored once
  EXPECT_EQ(GetPermissionSet().at("x").Name, "");

  fs::remove(root_ / "default" / "permission.orvanta.yml");
  fs::remove(root_ / "default" / "permission.yml");
  // With neither default file present, the reload still clears what was stored before.
  ReloadPermissions();
  EXPECT_TRUE(GetPermissions().empty());

  WriteText(root_ / "default" / "wrong.yml", "kind: permissions\nspec:\n  - id: z\n");
  auto wrong = AddPermissionsFromFile((root_ / "default" / "wrong.yml").string());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "Invalid permission kind");
  EXPECT_FALSE(AddPermissionsFromFile((root_ / "default" / "absent.yml").string()));
  WriteText(root_ / "default" / "broken.yml", "kind: permission\nspec: {id: [\n");
  EXPECT_FALSE(AddPermissionsFromFile((root_ / "default" / "broken.yml").string()));
  // None of the three refused files added anything, not even z, whose entry is well formed but
  // sits under the wrong kind.
  EXPECT_TRUE(GetPermissions().empty());
}

TEST_F(RoleStoreTest, RoleFileLoading) {
  ASSERT_TRUE(getDBClient());
  // The administrator with no "permissions" key gets every permission; listed ones are exact.
  EXPECT_EQ(Ids(*ReadRole(1).Permissions), (std::vector<std::string>{"SYS_ACCOUNT_RW", "a", "b", "c"}));
  EXPECT_EQ(Ids(*ReadRole(3).Permissions), (std::vector<std::string>{"b", "c"}));

  WriteText(root_ / "default" / "role.orvanta.yml", R"(kind: role
spec:
  - id: 1
    name: administrator
    permissions: [a]
  - id: 4
    name: broken
    permissions: [a, nope]
  - id: 5
    name: after
    description: still added
)");
  // Role 4 names an unknown permission, so Add refuses it before writing a row. Role 5 comes after
  // it and shows that loading goes on.
  ResetDefault();
  // Not yet at an opening, so the administrator role holds just what the file lists.
  EXPECT_EQ(Ids(*ReadRole(1).Permissions), (std::vector<std::string>{"a"}));
  Role broken;
  broken.Name = "broken";
  // IsExistByName gives true when the read itself fails, so false here proves both a working read
  // and no such row.
  EXPECT_FALSE(broken.IsExistByName());
  EXPECT_EQ(ReadRole(5).Description, "still added");
  EXPECT_NE(Log().find("failed to add role: invalid permission"), std::string::npos) << Log();

  WriteText(root_ / "default" / "role.orvanta.yml", "kind: roles\nspec: []\n");
  auto wrong = addRolesFromFile((root_ / "default" / "role.orvanta.yml").string());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "invalid role kind");
  // The old roles are deleted before the file is refused, which is why the list is empty at the
  // end.
  reloadRoles();
  EXPECT_NE(Log().find("failed to add role: unsupported kind: roles"), std::string::npos);
  EXPECT_NE(Log().find("failed to add role by default file: invalid role kind"), std::string::npos);
  EXPECT_TRUE(GetRoles().empty());
}

TEST_F(RoleStoreTest, RoleOperations) {
  ASSERT_TRUE(getDBClient());
  Role custom;
  custom.Name = "custom";
  custom.PermissionsBody = std::vector<std::string>{"c", "a"};
  ASSERT_TRUE(custom.Add());
  // Add stored the new id in the object. The order c, a is that of the links, not alphabetical.
  EXPECT_EQ(Ids(*ReadRole(custom.ID).Permissions), (std::vector<std::string>{"c", "a"}));

  Role invalid;
  invalid.Name = "invalid";
  invalid.PermissionsBody = std::vector<std::string>{"missing"};
  auto refused = invalid.Add();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid permission");

  // Update replaces the permission links from what the record carries.
  Role edit = ReadRole(custom.ID);
  // Get filled Permissions with c, a and left PermissionsBody absent; setting the ids here makes
  // Update drop both old links and write only b.
  edit.PermissionsBody = std::vector<std::string>{"b"};
  ASSERT_TRUE(edit.Update());
  EXPECT_EQ(Ids(*ReadRole(custom.ID).Permissions), (std::vector<std::string>{"b"}));

  const auto roles = GetRoles();
  // The fixture's three roles plus custom; the refused one left no row. The list is ordered by id,
  // so index 0 is the administrator.
  ASSERT_EQ(roles.size(), 4u);
  EXPECT_EQ(roles[1].PermissionsBody, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(roles[0].Users.size(), 1u);
  EXPECT_EQ(roles[0].Users[0].Name, "admin");

  // A role that a user holds is not deleted.
  Role held = ReadRole(1);
  held.Delete();
  EXPECT_TRUE(ReadRole(1).Name == "administrator");
  Role free_role = ReadRole(custom.ID);
  // Delete does nothing, silently, for a role with users, so this precondition is checked before
  // relying on it.
  ASSERT_TRUE(free_role.Users.empty());
  free_role.Delete();
  Role gone;
  // The id must not be 0 here, since Get would then read the role with the lowest id and succeed.
  gone.ID = custom.ID;
  EXPECT_FALSE(gone.Get());

  Role lookup;
  lookup.Name = "viewer";
  // With ID 0 the lookup goes by name alone, and the match fills in the id.
  EXPECT_TRUE(lookup.IsExistByName());
  EXPECT_EQ(lookup.ID, 3);
}

TEST_F(RoleStoreTest, ServiceRecordValidation) {
  ASSERT_TRUE(getDBClient());
  struct Case {
    std::string source, name, error;
  };
  // The texts cover both ends of the length rule (0 and 256), the separator, the dot names and an
  // embedded NUL. The last needs its explicit length 3; built from the literal alone, the string
  // would end at the NUL and be the valid name "a".
  const std::vector<Case> cases = {
      {"", "svc", "the length of source/name must between 1~255"},
      {"src", std::string(256, 'n'), "the length of source/name must between 1~255"},
      {"src", "a/b", "source/name cannot contain '/'"},
      {"..", "svc", "source/name must be a plain file name"},
      {"src", ".", "source/name must be a plain file name"},
      {"src", std::string("a\0b", 3), "source/name must be a plain file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + "|" + c.name);
    SrvUser record = Record(c.source, c.name);
    // All five operations run before the loop looks at the first result, and each must refuse the
    // record with the same message.
    for (const auto& result : {record.Add(), record.Update(), record.Get(), record.Save(), record.Remove()}) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
  // With source "..", the path permissions_3rdparty/../svc.yml would land here, one folder above
  // where records belong.
  EXPECT_FALSE(fs::exists(root_ / "systems" / "apiServer" / "svc.yml"));
  // 255 is the longest length accepted; the 256 case above is the first one refused.
  EXPECT_TRUE(srvValidate(Record("src", std::string(255, 'n'))));
}

TEST_F(RoleStoreTest, ServiceRecordTable) {
  ASSERT_TRUE(getDBClient());
  SrvUser record = Record("vendor", "svc");
  record.DisplayName = "Service";
  record.Addon = {Permission{"svc.read", "read", "reads"}};
  ASSERT_TRUE(record.Add());
  // Add stores the record's addon permissions as well as its row.
  EXPECT_TRUE(GetPermissionSet().contains("svc.read"));
  auto twice = record.Add();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "already exist");

  SrvUser changed = record;
  changed.DisplayName = "Changed";
  // The copy changes two things at once, one of them invalid, so that the comparison below shows
  // the new DisplayName was not stored either.
  changed.Required = {"a", "nope"};
  auto refused = changed.Update();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "required permission nope not exist");
  SrvUser stored = Record("vendor", "svc");
  ASSERT_TRUE(stored.Get());
  EXPECT_EQ(stored, record);

  changed.Required = {"a"};
  ASSERT_TRUE(changed.Update());
  ASSERT_TRUE(stored.Get());
  EXPECT_EQ(stored.DisplayName, "Changed");

  ASSERT_TRUE(record.Delete());
  EXPECT_EQ(record.Delete().error().message(), "SrvUser not found");
  EXPECT_EQ(stored.Get().error().message(), "SrvUser not found");
  EXPECT_TRUE(GetPermissionSet().contains("svc.read"));  // the table only
}

TEST_F(RoleStoreTest, ServiceRecordFiles) {
  ASSERT_TRUE(getDBClient());
  SrvUser record = Record("vendor", "svc");
  record.DisplayName = "Service";
  record.Addon = {Permission{"svc.read", "read", "reads"}};
  record.Required = {"a"};
  // Save writes just the file: the first Add further down still succeeds, so no table row was made
  // here.
  ASSERT_TRUE(record.Save());
  const fs::path folder = root_ / "systems" / "apiServer" / "permissions_3rdparty" / "vendor";
  EXPECT_EQ(ModeOf(folder), 0755u);
  EXPECT_EQ(ModeOf(folder / "svc.yml"), 0644u);
  auto text = voq::internal::base::ReadFile((folder / "svc.yml").string());
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("kind: srv-permission\nversion: v1\nspec:\n  name: svc\n")) << *text;
  auto decoded = DecodeServiceFile(*text);
  ASSERT_TRUE(decoded);
  // Decoding gives back an equal record, so no field set above is lost on the way through the
  // file.
  EXPECT_EQ(decoded->Spec, record);

  // This source has a folder of its own, and the file lies directly in it without a subfolder
  // named after the source.
  SrvUser preinstalled = Record(kPreinstallSource, "base");
  ASSERT_TRUE(preinstalled.Save());
  EXPECT_TRUE(fs::exists(root_ / "services" / "permissions" / "base.yml"));

  // Remove deletes the addon permissions first, then gives the removal's error.
  ASSERT_TRUE(record.Add());
  ASSERT_TRUE(record.Remove());
  EXPECT_FALSE(fs::exists(folder / "svc.yml"));
  // Remove took the file and the addon permissions but left the table row, so adding again is
  // refused.
  ASSERT_TRUE(record.Add().error().message() == "already exist");
  ASSERT_TRUE(record.Update());  // adds svc.read again
  // The file is already gone, yet svc.read was just restored; its absence below shows that the
  // permissions are deleted even when removing the file fails.
  auto missing = record.Remove();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("no such file or directory"), std::string::npos);
  EXPECT_FALSE(GetPermissionSet().contains("svc.read"));
}

TEST_F(RoleStoreTest, OpeningLoadsServiceFiles) {
  const fs::path pre = root_ / "services" / "permissions";
  // Each service brings one permission named after it, such as one.perm, so the administrator's
  // list also shows which files were loaded.
  const auto file = [](const std::string& name, const std::string& source = "") {
    return "kind: srv-permission\nspec:\n  name: " + name + (source.empty() ? "" : "\n  source: " + source) +
           "\n  addon:\n    - id: " + name + ".perm\n";
  };
  WriteText(pre / "1.yml", file("one"));  // no source: preinstall
  WriteText(pre / "2yml", file("two"));   // ends in "yml" without a dot
  WriteText(pre / "3.yaml", file("three"));
  // A broken file ends the loading of its folder. The name 3.yaml sorts before it, so that one is
  // skipped for its ending and not for this error.
  WriteText(pre / "4.yml", "kind: srv-permission\nspec: [\n");
  WriteText(pre / "5.yml", file("five"));  // after the broken file: not loaded
  const fs::path other = root_ / "systems" / "apiServer" / "permissions_3rdparty";
  WriteText(other / "loose.yml", file("loose", "loose"));
  // The wrong kind stops a-src before y.yml; b-src still loads below, so a failure ends only its
  // own source folder.
  WriteText(other / "a-src" / "x.yml", "kind: nothing\n");
  WriteText(other / "a-src" / "y.yml", file("y", "a-src"));
  WriteText(other / "b-src" / "deep" / "z.yml", file("z", "b-src"));

  ASSERT_TRUE(getDBClient());
  // Looks in the service record table, so a true result means the opening read the file and stored
  // its record.
  const auto loaded = [](const std::string& source, const std::string& name) {
    SrvUser record = Record(source, name);
    return record.Get().has_value();
  };
  EXPECT_TRUE(loaded("preinstall", "one"));
  EXPECT_TRUE(loaded("preinstall", "two"));
  EXPECT_FALSE(loaded("preinstall", "three"));
  EXPECT_FALSE(loaded("preinstall", "five"));
  // Files lying directly in the third-party folder are not read, only those inside a source's
  // folder, at any depth tried here: b-src/deep/z.yml counts.
  EXPECT_FALSE(loaded("loose", "loose"));
  EXPECT_FALSE(loaded("a-src", "y"));
  EXPECT_TRUE(loaded("b-src", "z"));
  // The administrator role was given the services' permissions once they were loaded.
  const auto admin = Ids(*ReadRole(1).Permissions);
  EXPECT_NE(std::ranges::find(admin, "one.perm"), admin.end());
  EXPECT_NE(std::ranges::find(admin, "z.perm"), admin.end());
}

}  // namespace
}  // namespace voq::corvane::sysman::users
