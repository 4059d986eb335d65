/*
 * Each test gets a world of its own, rooted in one temporary folder. SetUp works outward from that
 * folder: conf's paths, then the fake platform with its sockets, then the process-wide defaults
 * that carry the platform's addresses, and last the loggers, which write to a string that Logged
 * searches. The settings and loggers it replaces belong to the whole process, so two such fixtures
 * cannot be live at once. TearDown silences the loggers and stops the platform before it deletes
 * the folder.
 */
#pragma once
// The world of the service's tests: a temporary certificate folder, the fake platform (secrets
// service and application API) and the agent's settings with a known API token, all put in place
// in-process and taken back after each test.
#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "corvane/pkg/orvanta/defaults.h"
#include "internal/orvanta/certmgmt/logger.h"
#include "internal/util/settings.h"
#include "pkg/voq/conf/conf.h"
#include "pkg/voq/conf/files.h"
#include "pkg/voq/logger.h"
#include "testing/fakeplatform/fake_platform.h"

namespace voq::pkg::voq {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "voq-service-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so it needs the writable buffer of a named string.
    root_ = ::mkdtemp(pattern.data());
    conf::SetDefaultsForTesting(conf::Defaults{(root_ / "p4").string()});
    conf::Init();
    auto started =
        testing::fakeplatform::FakePlatform::Start({.socket_dir = root_.string(), .core_port = 0, .app_port = 0});
    // A failure here returns from SetUp at once and leaves platform_ null, but gtest still runs
    // TearDown, which therefore checks it.
    ASSERT_TRUE(started) << started.error().message();
    platform_ = std::move(*started);
    corvane::pkg::orvanta::Defaults defaults;
    defaults.sms_socket = platform_->secrets_socket();
    defaults.app_address = platform_->app_address();
    defaults.core_address = platform_->core_address();
    scoped_ = std::make_unique<corvane::pkg::orvanta::ScopedDefaults>(std::move(defaults));
    internal::util::SetCloudSettingForTesting(internal::util::DefaultCloudSetting(false, "api-token"));
    log_ = std::make_shared<std::ostringstream>();
    // The sink keeps a reference to the stream, not a copy, so both loggers must let go of it
    // before log_ dies; TearDown replaces them first.
    const auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*log_);
    SetLoggerForTesting(internal::util::LogNewWithSink(sink, true));
    internal::orvanta::certmgmt::SetLoggerForTesting(internal::util::LogNewWithSink(sink, true));
  }

  void TearDown() override {
    // The captured stream ends with the test; later lines go nowhere.
    const auto nowhere = internal::util::LogNewWithSink(std::make_shared<spdlog::sinks::null_sink_mt>(), false);
    SetLoggerForTesting(nowhere);
    internal::orvanta::certmgmt::SetLoggerForTesting(nowhere);
    if (platform_) platform_->stop();
    scoped_.reset();
    conf::SetDefaultsForTesting(conf::Defaults{});
    std::filesystem::remove_all(root_);
  }

  testing::fakeplatform::SecretsService& sms() { return platform_->secrets(); }
  std::string Folder() const { return conf::CertFolderPath(); }
  std::string InFolder(const std::string& name) const { return (std::filesystem::path(Folder()) / name).string(); }
  std::string ReadInFolder(const std::string& name) const {
    return conf::ReadFile(InFolder(name)).value_or("<missing>");
  }
  // A failed assertion returns from this helper alone, and the calling test runs on.
  void WriteInFolder(const std::string& name, const std::string& text) const {
    ASSERT_TRUE(conf::WriteFileAtomic(InFolder(name), text, std::filesystem::perms(0644)));
  }
  bool Logged(const std::string& text) const { return log_->str().find(text) != std::string::npos; }
  // The names in the certificate folder, sorted.
  std::vector<std::string> FolderNames() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Folder())) {
      names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives its entries in no specified order.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::filesystem::path root_;
  std::unique_ptr<testing::fakeplatform::FakePlatform> platform_;
  std::unique_ptr<corvane::pkg::orvanta::ScopedDefaults> scoped_;
  std::shared_ptr<std::ostringstream> log_;
};

}  // namespace voq::pkg::voq
