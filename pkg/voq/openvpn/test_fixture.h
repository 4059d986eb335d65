#pragma once
// The world of the VPN's tests: a temporary folder standing in for the VPN's base folder and the
// system's fixed places, the fake openvpn and logrotate programs, the fake platform (application
// API and audit service) and the agent's settings with a known API token.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "corvane/pkg/orvanta/defaults.h"
#include "internal/util/settings.h"
#include "pkg/voq/openvpn/manager.h"
#include "testing/fakeopenvpn/fake_openvpn.h"
#include "testing/fakeplatform/fake_platform.h"
#include "testing/support/support.h"

namespace voq::pkg::voq::openvpn {

class VpnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "ovpn-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    programs_ = std::make_unique<testing::fakeopenvpn::FakePrograms>((root_ / "bin").string());
    auto started =
        testing::fakeplatform::FakePlatform::Start({.socket_dir = root_.string(), .core_port = 0, .app_port = 0});
    ASSERT_TRUE(started) << started.error().message();
    platform_ = std::move(*started);
    corvane::pkg::orvanta::Defaults defaults;
    defaults.audit_socket = platform_->audit_socket();
    defaults.app_address = platform_->app_address();
    scoped_ = std::make_unique<corvane::pkg::orvanta::ScopedDefaults>(std::move(defaults));
    auto setting = internal::util::DefaultCloudSetting(false, "api-token");
    setting.AppmanIP = platform_->app_address();
    internal::util::SetCloudSettingForTesting(std::move(setting));
    lines_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
    logger_ = internal::util::LogNewWithSink(lines_, true);

    places_.openvpn_program = programs_->openvpn();
    places_.keeper_program = testing::fakeopenvpn::KeeperProgram();
    places_.logrotate_program = programs_->logrotate();
    places_.pid_file = (root_ / "run/openvpn/qz-ovpn.pid").string();
    places_.log_folder = (root_ / "log/openvpn").string();
    places_.log_file = (root_ / "log/openvpn/openvpn.log").string();
    places_.logrotate_rule = (root_ / "logrotate.d/openvpn").string();
    places_.management_socket = (root_ / "mgmt/management.sock").string();
    places_.device_db_url = "http://" + platform_->app_address() + "/api/v1/devicedb";
    places_.rerun_pause = std::chrono::milliseconds(20);
    places_.event_period = std::chrono::milliseconds(300);
    places_.status_save_delay = std::chrono::milliseconds(50);
    places_.management_answer_delay = std::chrono::milliseconds(50);
    std::filesystem::create_directories(root_ / "logrotate.d");
  }

  void TearDown() override {
    if (platform_) platform_->stop();
    scoped_.reset();
    // A fake openvpn killed halfway leaves its child (the mv that files its call) to finish on its
    // own, as a killed openvpn leaves its scripts: the folder is removed once nothing adds to it.
    EXPECT_TRUE(::voq::testing::support::Eventually([&] {
      std::error_code error;
      std::filesystem::remove_all(root_, error);
      return !error;
    }));
  }

  std::string Base() const { return (root_ / "vpn").string(); }
  std::string InBase(const std::string& name) const { return (root_ / "vpn" / name).string(); }
  std::string Profiles() const { return InBase("conf.d"); }

  std::unique_ptr<OvpnManager> NewManager() {
    auto manager = OvpnManager::NewManager(Base(), places_, logger_);
    EXPECT_TRUE(manager) << (manager ? "" : manager.error().message());
    return manager ? std::move(*manager) : nullptr;
  }

  // A profile file in the profile folder.
  void WriteProfile(const std::string& name, const std::string& text = "client\ndev tun\nremote 192.0.2.1 1194\n") {
    std::filesystem::create_directories(Profiles());
    std::ofstream(Profiles() + "/" + name) << text;
  }

  static std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static unsigned Mode(const std::filesystem::path& path) {
    return static_cast<unsigned>(std::filesystem::status(path).permissions());
  }

  // The audit events posted so far, as (id, source, serverName).
  std::vector<std::vector<std::string>> AuditEvents() const {
    std::vector<std::vector<std::string>> events;
    for (const auto& entry : platform_->audit().entries()) {
      const auto event = nlohmann::json::parse(entry);
      const auto detail = nlohmann::json::parse(event["detail"].get<std::string>());
      events.push_back({event["auditId"], event["source"], detail["serverName"]});
    }
    return events;
  }

  // Log lines that hold the text.
  std::size_t LogCount(const std::string& text) const {
    const auto lines = lines_->last_formatted();
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }
  bool Logged(const std::string& text) const { return LogCount(text) > 0; }

  std::filesystem::path root_;
  std::unique_ptr<testing::fakeopenvpn::FakePrograms> programs_;
  std::unique_ptr<testing::fakeplatform::FakePlatform> platform_;
  std::unique_ptr<corvane::pkg::orvanta::ScopedDefaults> scoped_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> lines_;
  internal::util::Entry logger_;
  Places places_;
};

}  // namespace voq::pkg::voq::openvpn
