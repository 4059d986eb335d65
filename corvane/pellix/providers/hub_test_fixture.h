#pragma once
// What the tests of the tag hub's providers and modules share: a tag bus in a temporary folder,
// the hub's files in that folder, a fake platform (authentication service and application API)
// that the hub's defaults point at, protocol services on loopback ports, and a logger whose lines
// the test can read.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/pellix/helper/defaults.h"
#include "corvane/pellix/helper/request.h"
#include "corvane/pellix/model/tag.h"
#include "corvane/pkg/orvanta/defaults.h"
#include "corvane/pkg/orvanta/logger.h"
#include "testing/fakeplatform/fake_platform.h"
#include "vartek/bus_test_fixture.h"

namespace voq::corvane::pellix::providers::testing {

namespace fake = voq::testing::fakeplatform;

// Keeps the lines of a logger of the test's own.
class LogLines {
 public:
  LogLines()
      : logger_(false, [this](std::string_view line) {
          std::lock_guard lock(mutex_);
          lines_.emplace_back(line);
        }) {}
  [[nodiscard]] pkg::orvanta::Entry Entry(const std::string& origin = "test") const {
    return logger_.WithField("origin", origin);
  }
  [[nodiscard]] bool Contains(const std::string& text) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  [[nodiscard]] std::string All() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& line : lines_) all += line;
    return all;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  pkg::orvanta::LibLogger logger_;
};

// A tag definition with the type int32.
inline model::Tag MakeTag(std::string provider, std::string source, std::string name, std::string access = "rw") {
  return model::Tag{.PrvdName = std::move(provider),
                    .SrcName = std::move(source),
                    .TagName = std::move(name),
                    .DataType = "int32",
                    .DataSize = 0,
                    .DataUnit = "",
                    .Access = std::move(access)};
}

// A read or write request for one tag with nothing else set.
inline model::AccessData MakeAccess(std::string provider, std::string source, std::string tag) {
  model::AccessData data;
  data.Prvd = std::move(provider);
  data.Source = std::move(source);
  data.Tag = std::move(tag);
  return data;
}

inline std::optional<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class HubTest : public vartek::BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    std::string pattern = (std::filesystem::temp_directory_path() / "pellix-hub-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    auto platform = fake::FakePlatform::Start({.socket_dir = folder_, .core_port = 0, .app_port = 0});
    ASSERT_TRUE(platform) << platform.error().message();
    platform_ = std::move(*platform);
    platform_->auth().set_token("core", "c0re");
    pkg::orvanta::Defaults defaults;
    defaults.auth_socket = platform_->auth_socket();
    defaults.app_address = platform_->app_address();
    platformDefaults_.emplace(defaults);
    helper::HubDefaults hub;
    hub.system_tags_file = folder_ + "/tmp/tag/system/tags.json";
    hub.virtual_tags_file = folder_ + "/data/tag/virtual/tags.json";
    hub.protocols_folder = folder_ + "/services/protocols";
    hub.platform_api = platform_->app_address() + "/api/v1";
    hubDefaults_.emplace(hub);
    helper::ClearCoreTokenCache();
  }
  void TearDown() override {
    for (auto& service : services_) service->stop();
    services_.clear();
    platform_.reset();
    hubDefaults_.reset();
    platformDefaults_.reset();
    helper::ClearCoreTokenCache();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    BusTest::TearDown();
  }

  // A protocol service on a loopback port; the test scripts its routes.
  fake::ScriptedService& StartProtocolService(const std::string& name) {
    auto service = std::make_unique<fake::ScriptedService>(name);
    EXPECT_TRUE(service->listen_tcp("127.0.0.1", 0));
    service->start();
    services_.push_back(std::move(service));
    return *services_.back();
  }

  // A registration file in the protocols folder (relative path, subfolders made).
  void WriteRegistrationFile(const std::string& relative, const std::string& text) const {
    const std::filesystem::path path = std::filesystem::path(helper::CurrentHubDefaults()->protocols_folder) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // Requests the application API (the platform) received with this method and path.
  std::vector<fake::LoggedRequest> AppRequests(const std::string& method, const std::string& path) const {
    return platform_->app().routes().requests(method, path);
  }

  std::string folder_;
  std::unique_ptr<fake::FakePlatform> platform_;
  std::optional<pkg::orvanta::ScopedDefaults> platformDefaults_;
  std::optional<helper::ScopedHubDefaults> hubDefaults_;
  std::vector<std::unique_ptr<fake::ScriptedService>> services_;
  voq::internal::task::ContextPtr ctx_ = voq::internal::task::Context::Background();
  LogLines log_;
};

}  // namespace voq::corvane::pellix::providers::testing
