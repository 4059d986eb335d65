#pragma once
// Service permission records: the permissions a service adds to the store and those it needs.
// They live in YAML files (one per service) and in a process-wide table filled from those files
// each time the database is opened.
#include <string>
#include <vector>

#include "corvane/sysman/users/permission.h"
#include "internal/errors/error.h"

namespace voq::corvane::sysman::users {

inline constexpr const char* kPreinstallSource = "preinstall";

struct SrvUser {
  std::string Name;         // "name"
  std::string DisplayName;  // "displayname"
  std::string Source;       // "source": "preinstall" or the record's folder among the other sources
  std::vector<Permission> Addon;
  std::vector<std::string> Required;

  // Enters the record into the table and (re)adds its Addon permissions.
  [[nodiscard]] Result<void> Add() const;
  // Takes the record out of the table; its file and permissions stay.
  [[nodiscard]] Result<void> Delete() const;
  // Copies the stored record of this Source and Name into this one.
  [[nodiscard]] Result<void> Get();
  // Replaces the stored record once every Required permission exists; (re)adds Addon.
  [[nodiscard]] Result<void> Update() const;
  // Writes the record's file; the table is not touched.
  [[nodiscard]] Result<void> Save() const;
  // Deletes the Addon permissions and the record's file; the table is not touched.
  [[nodiscard]] Result<void> Remove() const;

  bool operator==(const SrvUser&) const = default;
};

// A service permission file: "kind" must be "srv-permission".
struct ServiceFile {
  std::string Kind;
  std::string Version;
  SrvUser Spec;
};

// Source and Name become file and folder names: each 1 to 255 bytes, one plain path component.
[[nodiscard]] Result<void> srvValidate(const SrvUser& record);
[[nodiscard]] Result<void> AddSrvPermFromFile(const std::string& path);
// Loads the service files of the preinstalled folder and of every source folder, then gives the
// administrator role every permission.
void ReloadAppPermissions();

// Empties the table of service records (as at process start).
void forgetServiceRecords();

}  // namespace voq::corvane::sysman::users
