#pragma once
// Shared by the tests of the message inputs that talk to the platform: the fake platform on a
// free port with the agent's settings and the platform client pointed at it, a group queue, and a
// logger whose lines can be read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/pkg/orvanta/defaults.h"
#include "internal/messages/output/service.h"
#include "internal/messages/output/test_fixture.h"
#include "internal/task/context.h"
#include "internal/util/settings.h"
#include "testing/fakeplatform/fake_platform.h"

namespace voq::internal::messages::testing {

inline constexpr const char* kToken = "api-token";

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "msg-inputs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    auto started = ::voq::testing::fakeplatform::FakePlatform::Start(
        {.socket_dir = root_.string(), .core_port = 0, .app_port = 0});
    ASSERT_TRUE(started) << started.error().message();
    platform_ = std::move(*started);
    corvane::pkg::orvanta::Defaults defaults;
    defaults.app_address = platform_->app_address();
    defaults.core_address = platform_->core_address();
    scoped_ = std::make_unique<corvane::pkg::orvanta::ScopedDefaults>(std::move(defaults));
    auto setting = util::DefaultCloudSetting(false, kToken);
    setting.AppmanIP = platform_->app_address();
    util::SetCloudSettingForTesting(std::move(setting));
  }

  void TearDown() override {
    if (platform_) platform_->stop();
    scoped_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // The next list pushed into the queue; none when nothing came within a generous bound (a lost
  // push, not a slow one).
  std::optional<std::vector<tagservice::TagfResponse>> Pop(std::chrono::seconds bound = std::chrono::seconds(30)) {
    return queue_.Pop(task::Context::WithTimeout(task::Context::Background(), bound));
  }

  ::voq::testing::fakeplatform::FakePlatform& platform() { return *platform_; }
  ::voq::testing::fakeplatform::ScriptedService& app() { return platform_->app(); }

  std::filesystem::path root_;
  std::unique_ptr<::voq::testing::fakeplatform::FakePlatform> platform_;
  std::unique_ptr<corvane::pkg::orvanta::ScopedDefaults> scoped_;
  output::RecordQueue queue_{output::kQueueCapacity};
  output::testing::Logs logs_;
};

}  // namespace voq::internal::messages::testing
