#pragma once
// For the store's engine and plugin tests: the fake platform with one disk "Data", the real worker
// on temporary sockets, settings that point at both (gateway mode, so that a disk's database lies
// in the test's folder), short engine intervals, and log lines that a test can look for.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/util/log.h"
#include "internal/util/settings.h"
#include "pkg/remote/worker.h"
#include "plugin/store/database/test_platform.h"
#include "plugin/store/storer.h"
#include "plugin/store/test_connection.h"
#include "testing/support/support.h"

namespace voq::plugin::store::testing {

using namespace std::chrono_literals;
using ::voq::testing::support::Eventually;

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto setting = internal::util::DefaultCloudSetting(true, "");
    setting.UnixSock = (folder() / "connMgmt.sock").string();
    setting.RemoteCtrlUnixSock = (folder() / "remotectrl.sock").string();
    setting.ConfigFolderPath = (folder() / "conf").string();
    setting.OrvantaGatewayMode = true;
    std::filesystem::create_directories(setting.ConfigFolderPath);
    internal::util::SetCloudSettingForTesting(setting);

    pkg::remote::WorkerOptions options;
    options.unix_sock = setting.UnixSock;
    options.remote_ctrl_sock = setting.RemoteCtrlUnixSock;
    options.remote_api_prefix = setting.RemoteAPIPrefix;
    options.stop_bound = 2s;
    worker_ = pkg::remote::Worker::Manager(options);
  }

  void TearDown() override {
    // The engines and the connection first.
    BeforeWorkerStop();
    connection_.reset();
    if (worker_) worker_->Stop();
    worker_.reset();
  }

  // What a test adds beside the worker goes before its stop.
  virtual void BeforeWorkerStop() {}

  void StartWorker() { worker_->Start((folder() / "ready").string()); }

  StorerOptions FastOptions() {
    StorerOptions options;
    options.pass_interval = 100ms;
    options.open_retry = 100ms;
    options.register_retry = 50ms;
    options.receive_retry = 50ms;
    options.stop_bound = 1s;
    options.new_log = [this] { return Log(); };
    return options;
  }

  // The engines' logger: lines kept for the test and shown on standard output.
  internal::util::Entry Log() {
    auto entry = internal::util::LogNewWithSink(lines_, true);
    entry.logger()->sinks().push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    entry.logger()->sinks().back()->set_formatter(std::make_unique<internal::util::LogFormat>(true));
    return entry;
  }
  bool Logged(const std::string& text) { return lines_->Contains(text); }
  std::size_t LoggedTimes(const std::string& text) { return lines_->Count(text); }

  TestConnection& Connect(bool start = true) {
    connection_ = std::make_unique<TestConnection>(internal::util::GetCloudSetting().RemoteCtrlUnixSock, "voq-1");
    if (start) {
      EXPECT_TRUE(connection_->Start());
    }
    return *connection_;
  }

  [[nodiscard]] const std::filesystem::path& folder() const { return platform_.folder(); }
  // The database of voq-1 on the disk "Data".
  [[nodiscard]] std::filesystem::path DatabaseFile() const {
    return folder() / "disk" / "orvanta_cloud_store" / "voq-1.db";
  }
  // The message ids in the table, in creation order; empty when there is no table yet.
  std::vector<std::int64_t> StoredIDs() {
    std::vector<std::int64_t> ids;
    if (!std::filesystem::exists(DatabaseFile())) return ids;
    try {
      SQLite::Database db(DatabaseFile().string(), SQLite::OPEN_READONLY, 5000);
      SQLite::Statement rows(db, R"(SELECT "mid" FROM "messages" ORDER BY "created", "id")");
      while (rows.executeStep()) ids.push_back(rows.getColumn(0).getInt64());
    } catch (const std::exception&) {
    }
    return ids;
  }

  static std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  TestPlatform platform_{{::voq::testing::fakeplatform::FakeDisk{.name = "Data", .mount = "disk"}}};
  std::shared_ptr<::voq::testing::support::LogLines> lines_ = std::make_shared<::voq::testing::support::LogLines>();
  std::unique_ptr<pkg::remote::Worker> worker_;
  std::unique_ptr<TestConnection> connection_;
};

}  // namespace voq::plugin::store::testing
