/*
 * Runs the tag hub as a service and looks at it from outside, through HTTP calls on its Unix
 * socket, the boot log and the file system. One case takes the whole path through the bootstrap,
 * from boot over the ready state to a stop by signal. The other starts the engine directly with a
 * hub that cannot be made, to show what still works then. Both keep their files under the
 * fixture's folder.
 */
#include "corvane/pellix/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "corvane/pellix/providers/hub_test_fixture.h"
#include "corvane/pkg/bootstrap/test_log.h"
#include "internal/web/test_client.h"
#include "testing/support/support.h"
#include "testing/zkdx/zkdx.h"

namespace voq::corvane::pellix {
namespace {

namespace task = voq::internal::task;
namespace web = voq::internal::web;
namespace zkdx = voq::testing::zkdx;
using ::testing::HasSubstr;
using voq::testing::support::Eventually;

class EngineTest : public providers::testing::HubTest {
 protected:
  void SetUp() override {
    // Has to come first: the copy below starts from the defaults then in force and changes just
    // the paths this test needs.
    HubTest::SetUp();
    helper::HubDefaults hub = *helper::CurrentHubDefaults();
    hub.monitor_config_file = folder_ + "/tmp/tag/monitor/configuration.json";
    hub.web_monitor_file = folder_ + "/data/tag/monitor/web-monit.json";
    hub.providers_run_folder = folder_ + "/run/providers";
    hub.socket_path = folder_ + "/pellix.sock";
    hubDefaults_.reset();
    hubDefaults_.emplace(hub);
    socket_ = hub.socket_path;
    out_ = std::tmpfile();
    root_ = std::make_unique<pkg::bootstrap::BootstrapImpl>(bootLog_.logger(), out_);
  }
  void TearDown() override {
    // The bootstrap was given this stream for its output, so it goes before the stream is closed.
    root_.reset();
    std::fclose(out_);
    HubTest::TearDown();
  }

  web::testing::Reply Call(std::string_view method, std::string_view path, std::string_view body = {}) {
    return web::testing::Client::Unix(socket_).request(method, path, body);
  }
  std::string Output() { return pkg::bootstrap::ReadAll(out_); }

  std::string socket_;
  // Stopping the engine cancels its core context, so each test brings its own instead of ending
  // the process-wide one.
  core::Context core_{task::Context::WithCancel(task::Context::Background())};
  pkg::bootstrap::TestLog bootLog_;
  std::FILE* out_ = nullptr;
  std::unique_ptr<pkg::bootstrap::BootstrapImpl> root_;
};

TEST_F(EngineTest, BootsBothModulesServesThemAndStops) {
  std::filesystem::create_directories(folder_ + "/run/providers");
  // Stands for a registration left by an earlier run, which Start must remove.
  std::ofstream(folder_ + "/run/providers/modbus.json") << "{}";
  // Taken before the engine exists, so the check at the end counts just the clients destroyed
  // since.
  const auto destroyed = zkdx::CallCount(zkdx::Op::kDestroy);

  std::vector<pkg::bootstrap::Phase> phases(1);
  phases[0].Name = "service";
  pkg::bootstrap::Metadata slot;
  slot.Name = "pellix";
  slot.NewFunc = NewWith({.ctx = &core_, .monitor = {}});
  phases[0].Services.push_back(std::move(slot));
  // Boot gets a thread of its own, because the test has to set the state and call the routes while
  // the services run.
  std::jthread booter([&] { root_->Boot(std::move(phases)); });
  root_->SetState("normal");
  ASSERT_TRUE(Eventually([&] { return root_->GetState().second == "ready"; }));

  EXPECT_FALSE(std::filesystem::exists(folder_ + "/run/providers/modbus.json"));
  struct stat status {};
  ASSERT_EQ(::stat(socket_.c_str(), &status), 0);
  // The mask drops the file type bits, leaving read and write for owner and group and nothing for
  // others.
  EXPECT_EQ(status.st_mode & 0777, 0660u);
  const auto list = Call("GET", "/api/v1/tags/list");
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_THAT(list.body, HasSubstr("\"data\""));
  // Whatever else it answers, a status other than 404 shows that the monitor's route is
  // registered.
  EXPECT_NE(Call("GET", "/api/v1/tags/monitor/enable").status, 404);
  EXPECT_EQ(Call("GET", "/api/v1/no/such/route").status, 404);
  EXPECT_TRUE(bootLog_.Has("POST START << pellix post start is done(success)"));
  auto engine = std::dynamic_pointer_cast<DXEngine>(root_->GetSvc("pellix"));
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->Version(), "0.0.0");
  EXPECT_TRUE(engine->ResetDefault());
  ASSERT_NE(engine->monitor(), nullptr);
  std::weak_ptr<api::monitor::Monitor> monitor = engine->monitor();
  // This reference would keep the engine, and with it the monitor, alive past the shutdown, and
  // the weak pointer would never expire.
  engine.reset();

  ASSERT_EQ(::raise(SIGTERM), 0);
  booter.join();
  EXPECT_FALSE(std::filesystem::exists(socket_));
  EXPECT_TRUE(core_.Done());
  // Gone with its manager (which joins the hub's thread) before the clients went.
  EXPECT_TRUE(monitor.expired());
  // Both of the engine's bus clients are gone.
  EXPECT_GE(zkdx::CallCount(zkdx::Op::kDestroy), destroyed + 2);
  EXPECT_THAT(Output(), HasSubstr("║ PHASE: service(1/1) is stopped)"));
  EXPECT_TRUE(bootLog_.Has("SERVICE:pellix(1/1) is stopped"));
}

TEST_F(EngineTest, WithoutItsMonitorTheHubServesModuleBasicAlone) {
  // Persistence mode under a context that has ended: the hub's Redis client, and so the hub,
  // cannot be made.
  std::filesystem::create_directories(folder_ + "/tmp/tag/monitor");
  std::ofstream(folder_ + "/tmp/tag/monitor/configuration.json")
      << R"({"mode":"persistence","timeToLive":60,"watchList":{}})";
  DXEngineOptions options{.ctx = &core_, .monitor = {}};
  options.monitor.mgr.pause = [] {};
  // Start fills in the core context only where no parent is set, so this ended one stays and core_
  // itself remains usable for the basic module.
  options.monitor.mgr.hub.parent = task::Context::WithCancel(task::Context::Background());
  options.monitor.mgr.hub.parent->cancel();
  options.monitor.mgr.hub.redis.wait = std::chrono::milliseconds(0);
  DXEngine engine(*root_, options);
  const auto started = engine.Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "failed to create module monitor");
  EXPECT_EQ(engine.monitor(), nullptr);
  // Start serves the router before it returns its error, so the basic routes answer although the
  // start failed.
  EXPECT_EQ(Call("GET", "/api/v1/tags/list").status, 200);
  EXPECT_EQ(Call("GET", "/api/v1/tags/monitor/enable").status, 404);
  EXPECT_TRUE(engine.Stop());
  EXPECT_FALSE(std::filesystem::exists(socket_));
  EXPECT_TRUE(engine.Stop());  // a second stop finds nothing left to do
}

}  // namespace
}  // namespace voq::corvane::pellix
