/*
 * Records what the plugin reports and runs each test against a local platform. RecordingWorker
 * collects reports under a mutex, so a test can poll for them while other threads deliver.
 * PlatformTest starts the platform first, then points the library and the agent's settings at it,
 * and undoes this in TearDown; both are process-wide state, so such tests cannot overlap within
 * one process.
 */
#pragma once
// What the twin plugin's tests share: the fake platform on free ports with the library pointed at
// it, the agent's settings with a known token, and a logger whose lines can be read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "corvane/pkg/orvanta/defaults.h"
#include "corvane/pkg/share/utils/json.h"
#include "internal/util/log.h"
#include "internal/util/settings.h"
#include "testing/fakeplatform/fake_platform.h"
#include "testing/support/support.h"
#include "types/types.h"

namespace voq::plugin::devicedb {

// A worker that keeps every reported document; Reported can be made to fail once.
class RecordingWorker : public types::RemoteWorker {
 public:
  Result<> DelPluginsOfConnection(const std::string&) override { return {}; }
  // A reference has to be returned and there is no pool to refer to, so a test that gets here
  // fails with an exception.
  pkg::ipc::ClientPool& GetClientPool() override { throw std::logic_error("no connection table here"); }
  std::string GetOrigin(const std::string&) override { return {}; }
  std::shared_ptr<types::Plugin> GetPlugin(const std::string&) override { return nullptr; }
  std::shared_ptr<types::Service> GetService(const std::string&) override { return nullptr; }
  Result<> ReloadPluginsOfConnection(const std::string&) override { return {}; }
  void RemoteMonitor(const types::ContextPtr&, types::MonitorChannel&) override {}
  Result<> Reported(const std::string& connection_id, const ::ipc::ReportedReply& reply) override {
    std::lock_guard lock(mutex_);
    // The flag is used up by one call and the refused report is not stored: after FailNext, two
    // calls leave one entry in Reports.
    if (fail_next_) {
      fail_next_ = false;
      return Fail("reported queue closed");
    }
    reports_.emplace_back(connection_id, reply.data());
    return {};
  }

  void FailNext() {
    std::lock_guard lock(mutex_);
    fail_next_ = true;
  }
  // Returns a copy, so the caller can go through it while further reports arrive.
  std::vector<std::pair<std::string, std::string>> Reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  // Waits for at least this many reports since the last Clear. The mutex is not held here because
  // Reports locks it on each poll, and locking it twice would deadlock.
  bool WaitReports(std::size_t count) {
    return testing::support::Eventually([&] { return Reports().size() >= count; });
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    reports_.clear();
  }

 private:
  std::mutex mutex_;
  bool fail_next_ = false;
  std::vector<std::pair<std::string, std::string>> reports_;
};

// Bad text marks the test as failed but does not stop it; the caller goes on with a JSON null.
inline nlohmann::json Decode(std::string_view text) {
  auto value = corvane::pkg::share::utils::DecodeJSON(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : nlohmann::json();
}

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "devicedb-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    auto platform = testing::fakeplatform::FakePlatform::Start({.socket_dir = folder_, .core_port = 0, .app_port = 0});
    // On failure SetUp returns here with platform_ still null; TearDown runs all the same, hence
    // its check.
    ASSERT_TRUE(platform) << platform.error().message();
    platform_ = std::move(*platform);
    corvane::pkg::orvanta::Defaults defaults;
    // With port 0 the system picks the ports, so the addresses can be asked for only once the
    // platform has started.
    defaults.core_address = platform_->core_address();
    defaults.app_address = platform_->app_address();
    // Held by pointer so that the override lasts beyond SetUp and TearDown can end it at a chosen
    // moment.
    scoped_ = std::make_unique<corvane::pkg::orvanta::ScopedDefaults>(std::move(defaults));
    auto setting = internal::util::DefaultCloudSetting(false, "tok");
    setting.ConfigFolderPath = folder_;
    internal::util::SetCloudSettingForTesting(setting);
    lines_ = std::make_shared<testing::support::LogLines>();
    log_ = internal::util::LogNewWithSink(lines_, true).WithField("origin", "devicedb");
  }
  void TearDown() override {
    // The platform stops before its folder is removed, since that folder is also its socket
    // directory.
    if (platform_) platform_->stop();
    scoped_.reset();
    internal::util::SetCloudSettingForTesting(internal::util::DefaultCloudSetting(false, ""));
    std::filesystem::remove_all(folder_);
  }

  // Usable only after SetUp has succeeded, as the pointer is not checked.
  testing::fakeplatform::FakePlatform& platform() { return *platform_; }
  bool Logged(const std::string& text) { return lines_->Contains(text); }

  std::string folder_;
  std::unique_ptr<testing::fakeplatform::FakePlatform> platform_;
  std::unique_ptr<corvane::pkg::orvanta::ScopedDefaults> scoped_;
  std::shared_ptr<testing::support::LogLines> lines_;
  internal::util::Entry log_;
};

}  // namespace voq::plugin::devicedb
