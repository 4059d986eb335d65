#pragma once
// What the plugin's document tests share: a started plugin whose settings were stored in the twin
// folder before its start, and a worker that keeps what the plugin reports.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "plugin/devicedb/conf.h"
#include "plugin/devicedb/plugin.h"
#include "plugin/devicedb/test_platform.h"

namespace voq::plugin::devicedb {

class StartedPluginTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    auto setting = internal::util::GetCloudSetting();
    setting.KeepAllTwinConf = true;
    internal::util::SetCloudSettingForTesting(setting);
  }
  void TearDown() override {
    if (plugin_) (void)plugin_->Stop(internal::task::Context::Background());
    plugin_.reset();
    PlatformTest::TearDown();
  }

  // A started plugin (replacing one started before) with these settings stored.
  void Install(const std::vector<Setting>& settings, std::chrono::milliseconds clear_delay = std::chrono::seconds(2)) {
    std::filesystem::create_directories(folder_ + "/twin");
    for (const auto& setting : settings) ASSERT_TRUE(saveConf(log_, setting.ConnectionID, setting));
    plugin_ = std::make_shared<Plugin>(external_, worker_,
                                       PluginOptions{.downloadFolder = folder_ + "/cloud",
                                                     .eventRetry = std::chrono::milliseconds(100),
                                                     .clearDelay = clear_delay,
                                                     .log = log_});
    ASSERT_TRUE(plugin_->Start());
  }
  // The started plugin's download folder, which it makes anew beside "cloud".
  [[nodiscard]] std::string DownloadFolder() const {
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      if (entry.path().filename().string().starts_with("cloud.")) return entry.path().string();
    }
    return folder_ + "/cloud.missing";
  }

  // The reported documents so far, of any connection.
  std::vector<std::string> Reported() {
    std::vector<std::string> documents;
    for (const auto& [id, data] : worker_.Reports()) documents.push_back(data);
    return documents;
  }

  RecordingWorker worker_;
  // The worker's context, as the plugin is given it.
  internal::task::ContextPtr external_ = internal::task::Context::WithCancel(internal::task::Context::Background());
  std::shared_ptr<Plugin> plugin_;
};

}  // namespace voq::plugin::devicedb
