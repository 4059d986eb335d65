#pragma once
// The account store's fixed places and tunables, kept in one record so that nothing else in the
// store spells out a path or a secret. Production code reads the built-in defaults; tests point
// the record at temporary folders before the first use of the store.
#include <string>

namespace voq::corvane::sysman::users {

struct StoreSettings {
  // The account database is database_file_name inside users_folder.
  std::string users_folder = "/var/orvanta/data/users";
  std::string database_file_name = "user.db";
  // Holds the default permission and role files.
  std::string default_folder = "/var/orvanta/default";
  // One service permission file per preinstalled service.
  std::string preinstalled_permission_folder = "/var/orvanta/services/permissions";
  // One folder per source, each with one service permission file per service.
  std::string other_sources_permission_folder = "/var/orvanta/data/systems/apiServer/permissions_3rdparty";
  // The password that the built-in "admin" gets whenever the defaults are written.
  std::string admin_initial_password = "Admin@123";
  // Cheap on purpose: the devices are small and logins must stay quick.
  int bcrypt_cost = 4;
  int max_open_connections = 20;
  int max_idle_connections = 5;
  int busy_timeout_ms = 5000;

  [[nodiscard]] std::string DatabasePath() const;
};

// A copy of the settings in force.
[[nodiscard]] StoreSettings GetStoreSettings();

// Replaces the settings and forgets the open database and the table of service records, so the
// next use of the store starts as at process start. Only tests call this.
void ReplaceStoreSettings(StoreSettings settings);

}  // namespace voq::corvane::sysman::users
