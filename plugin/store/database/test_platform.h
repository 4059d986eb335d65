#pragma once
// For the store's tests: a temporary folder, and the fake platform on free ports whose core API
// lists disks mounted in that folder, with the platform library and the database lookup pointed at
// them (the host root lies in the folder too).
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "corvane/pkg/orvanta/defaults.h"
#include "plugin/store/database/disks.h"
#include "testing/fakeplatform/device_general.h"
#include "testing/fakeplatform/fake_platform.h"

namespace voq::plugin::store::testing {

class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "store") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class TestPlatform {
 public:
  // The disks' mount points are taken relative to folder() when they do not begin with "/".
  explicit TestPlatform(std::vector<::voq::testing::fakeplatform::FakeDisk> disks) {
    auto platform = ::voq::testing::fakeplatform::FakePlatform::Start(
        {.socket_dir = folder_.path().string(), .core_port = 0, .app_port = 0});
    if (!platform) throw std::runtime_error(platform.error().message());
    platform_ = std::move(*platform);
    SetDisks(std::move(disks));
    corvane::pkg::orvanta::Defaults defaults;
    defaults.core_address = platform_->core_address();
    defaults.app_address = platform_->app_address();
    defaults.auth_socket = platform_->auth_socket();
    defaults.request_bound = std::chrono::seconds(5);
    orvanta_ = std::make_unique<corvane::pkg::orvanta::ScopedDefaults>(std::move(defaults));
    database::Defaults store_defaults;
    store_defaults.host_root = HostRoot().string();
    store_defaults.disk_query_bound = std::chrono::seconds(5);
    database_ = std::make_unique<database::ScopedDefaults>(std::move(store_defaults));
  }
  ~TestPlatform() {
    platform_->stop();
    database_.reset();
    orvanta_.reset();
  }

  void SetDisks(std::vector<::voq::testing::fakeplatform::FakeDisk> disks) {
    for (auto& disk : disks) {
      if (!disk.mount.starts_with('/')) disk.mount = (folder_.path() / disk.mount).string();
    }
    ::voq::testing::fakeplatform::ScriptDeviceGeneral(platform_->core(), disks);
  }

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_.path(); }
  [[nodiscard]] std::filesystem::path HostRoot() const { return folder_.path() / "host"; }
  // Where a disk mounted at folder()/mount keeps file_name outside gateway mode.
  [[nodiscard]] std::filesystem::path HostPath(const std::string& mount, const std::string& file_name) const {
    return HostRoot().string() + (folder_.path() / mount / "orvanta_cloud_store" / file_name).string();
  }
  ::voq::testing::fakeplatform::FakePlatform& platform() { return *platform_; }

 private:
  TempFolder folder_{"store-platform"};
  std::unique_ptr<::voq::testing::fakeplatform::FakePlatform> platform_;
  std::unique_ptr<corvane::pkg::orvanta::ScopedDefaults> orvanta_;
  std::unique_ptr<database::ScopedDefaults> database_;
};

}  // namespace voq::plugin::store::testing
