/*
 * Holds the one StoreSettings record of the process behind a mutex and hands out copies, so a
 * caller's copy stays the same when the settings are replaced.
 */
#include "corvane/sysman/users/store_settings.h"

#include <filesystem>
#include <mutex>

#include "corvane/sysman/users/db_client.h"
#include "corvane/sysman/users/srv_user.h"

namespace voq::corvane::sysman::users {
namespace {

std::mutex settings_mutex;

StoreSettings& Settings() {
  static StoreSettings settings;
  return settings;
}

}  // namespace

std::string StoreSettings::DatabasePath() const {
  return (std::filesystem::path(users_folder) / database_file_name).string();
}

StoreSettings GetStoreSettings() {
  std::lock_guard lock(settings_mutex);
  return Settings();
}

void ReplaceStoreSettings(StoreSettings settings) {
  {
    std::lock_guard lock(settings_mutex);
    Settings() = std::move(settings);
  }
  // Called after the new settings are in place and their lock is released.
  forgetDatabaseClient();
  forgetServiceRecords();
}

}  // namespace voq::corvane::sysman::users
