#pragma once
// What the twin plugin's tests share: the fake platform on free ports with the library pointed at
// it, the agent's settings with a known token, and a logger whose lines can be read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "corvane/pkg/orvanta/defaults.h"
#include "internal/util/log.h"
#include "internal/util/settings.h"
#include "testing/fakeplatform/fake_platform.h"
#include "testing/support/support.h"

namespace voq::plugin::devicedb {

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "devicedb-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    auto platform = testing::fakeplatform::FakePlatform::Start({.socket_dir = folder_, .core_port = 0, .app_port = 0});
    ASSERT_TRUE(platform) << platform.error().message();
    platform_ = std::move(*platform);
    corvane::pkg::orvanta::Defaults defaults;
    defaults.core_address = platform_->core_address();
    defaults.app_address = platform_->app_address();
    scoped_ = std::make_unique<corvane::pkg::orvanta::ScopedDefaults>(std::move(defaults));
    auto setting = internal::util::DefaultCloudSetting(false, "tok");
    setting.ConfigFolderPath = folder_;
    internal::util::SetCloudSettingForTesting(setting);
    lines_ = std::make_shared<testing::support::LogLines>();
    log_ = internal::util::LogNewWithSink(lines_, true).WithField("origin", "devicedb");
  }
  void TearDown() override {
    if (platform_) platform_->stop();
    scoped_.reset();
    internal::util::SetCloudSettingForTesting(internal::util::DefaultCloudSetting(false, ""));
    std::filesystem::remove_all(folder_);
  }

  testing::fakeplatform::FakePlatform& platform() { return *platform_; }
  bool Logged(const std::string& text) { return lines_->Contains(text); }

  std::string folder_;
  std::unique_ptr<testing::fakeplatform::FakePlatform> platform_;
  std::unique_ptr<corvane::pkg::orvanta::ScopedDefaults> scoped_;
  std::shared_ptr<testing::support::LogLines> lines_;
  internal::util::Entry log_;
};

}  // namespace voq::plugin::devicedb
