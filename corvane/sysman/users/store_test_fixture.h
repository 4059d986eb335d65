/*
 * Gives each test its own account store below a fresh temporary folder. SetUp points the settings
 * there, writes the default files, redirects the default spdlog logger into a string and only then
 * resets the store; TearDown undoes this in an order that drops the store before its folder. A
 * test can change settings_ and call UseSettings again to see how the store starts with them.
 */
#pragma once
// A private account store for one test: temporary folders, default files and a captured log.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "corvane/sysman/users/db_client.h"
#include "corvane/sysman/users/store_settings.h"

namespace voq::corvane::sysman::users {

// SYS_ACCOUNT_RW is the id that User::CanManageUser looks for.
inline constexpr const char* kDefaultPermissions = R"(kind: permission
version: v1
spec:
  - id: a
    name: A
  - id: b
    name: B
  - id: c
    name: C
  - id: SYS_ACCOUNT_RW
    name: accounts
)";

// Operator and viewer share permission b, so a user with both roles shows whether duplicates are
// merged. Role 1 is the one that User::IsLastActiveAdmin counts.
inline constexpr const char* kDefaultRoles = R"(kind: role
spec:
  - id: 1
    name: administrator
  - id: 2
    name: operator
    permissions: [a, b]
  - id: 3
    name: viewer
    permissions: [b, c]
)";

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/account-store-XXXXXX";
    root_ = ::mkdtemp(pattern);
    settings_.users_folder = (root_ / "users").string();
    settings_.default_folder = (root_ / "default").string();
    settings_.preinstalled_permission_folder = (root_ / "services" / "permissions").string();
    settings_.other_sources_permission_folder = (root_ / "systems" / "apiServer" / "permissions_3rdparty").string();
    settings_.admin_initial_password = "initial-admin-secret";
    std::filesystem::create_directories(settings_.users_folder);
    WriteText(root_ / "default" / "permission.yml", kDefaultPermissions);
    WriteText(root_ / "default" / "role.yml", kDefaultRoles);
    previous_logger_ = spdlog::default_logger();
    auto logger =
        std::make_shared<spdlog::logger>("account-store-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    // Level and message without a time, so log text can be compared exactly.
    logger->set_pattern("%l %v");
    spdlog::set_default_logger(logger);
    UseSettings();
  }

  void TearDown() override {
    // Comes first so that the store lets go of the database before its folder is removed.
    ReplaceStoreSettings(StoreSettings{});
    // The test logger writes into log_, so it must stop being the default before the fixture is
    // destroyed.
    spdlog::set_default_logger(previous_logger_);
    std::filesystem::remove_all(root_);
  }

  // Starts the store afresh with settings_, as a new process would.
  void UseSettings() { ReplaceStoreSettings(settings_); }

  static void WriteText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete on return.
    std::ofstream(path) << text;
  }

  std::string Log() const { return log_.str(); }
  std::filesystem::path DatabasePath() const { return settings_.DatabasePath(); }

  std::filesystem::path root_;
  StoreSettings settings_;

 private:
  std::ostringstream log_;
  std::shared_ptr<spdlog::logger> previous_logger_;
};

}  // namespace voq::corvane::sysman::users
