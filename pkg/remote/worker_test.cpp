// The worker's life with small test units: constructors that give nothing, starts that fail, slow
// stops, the origin table, the ready file and the order of start and stop.
#include "pkg/remote/worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/util/settings.h"
#include "internal/web/test_client.h"

namespace voq::pkg::remote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives a real Worker through its life with small fake units and checks the effects from outside:
// call counts, socket files, the ready file and HTTP replies. The fixture gives each test its own
// folder and options, and the factories handed to the worker build units that count their calls in
// the fixture's shared Counters. The counts are atomic, so it does not matter which thread calls a
// unit. Units hold only a reference to the counters, which therefore must outlive them.
struct Counters {
  std::atomic<int> starts{0}, stops{0}, restarts{0}, deletes{0};
};

class TestPlugin : public types::Plugin {
 public:
  // A unit with a scripted fate: fail_start makes Start fail after it was counted, stop_time is
  // how long Stop blocks, and route is both the unit's name and its one HTTP path, so "good"
  // answers at /good.
  TestPlugin(Counters& counters, bool fail_start, std::chrono::milliseconds stop_time, std::string route)
      : counters_(counters), fail_start_(fail_start), stop_time_(stop_time), route_(std::move(route)) {}
  Result<> DeleteConnection(const std::string&) override {
    ++counters_.deletes;
    return {};
  }
  std::vector<::ipc::MonitorResponse> GetMonitor() override { return {}; }
  std::string GetName() override { return route_; }
  Result<> InitAPIs(internal::web::Router& router) override {
    router.GET("/" + route_, [](internal::web::Call& call) { call.text(200, "here"); });
    return {};
  }
  Result<> RestartConnection(const std::string&) override {
    ++counters_.restarts;
    return {};
  }
  Result<> Start() override {
    ++counters_.starts;
    if (fail_start_) return Fail("no luck");
    return {};
  }
  Result<> Stop(const ContextPtr& context) override {
    // A unit that ignores the stop context: the worker still waits for it.
    std::this_thread::sleep_for(stop_time_);
    // Counted after the sleep and before the context check, so a stop that ends late still counts,
    // and a count of 1 proves that the sleep ran to its end.
    ++counters_.stops;
    if (context->done()) return Fail("late");
    return {};
  }

 private:
  Counters& counters_;
  bool fail_start_;
  std::chrono::milliseconds stop_time_;
  std::string route_;
};

class TestService : public types::Service {
 public:
  std::optional<types::ServiceInfo> GetInfo() override {
    return types::ServiceInfo{"voq", "VOQ App", {"voq-1"}, "/api/v1/voq", true, ""};
  }
  std::string GetName() override { return "voq"; }
  Result<> InitAPIs(internal::web::Router&) override { return {}; }
  Result<> Start() override { return {}; }
  Result<> Stop(const ContextPtr&) override { return {}; }
};

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs and tests that share the temporary folder from
    // touching each other's sockets.
    dir_ = fs::temp_directory_path() / ("voq-worker-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto setting = internal::util::DefaultCloudSetting(false, "");
    setting.UnixSock = (dir_ / "api" / "connMgmt.sock").string();
    setting.RemoteCtrlUnixSock = (dir_ / "ipc" / "remotectrl.sock").string();
    internal::util::SetCloudSettingForTesting(setting);
    // Taken only after the test setting is in place: nothing else ties the options to dir_, so the
    // other order would leave the tests looking for sockets outside their own folder.
    options_ = DefaultWorkerOptions();
    // Well below the one second that the slow unit sleeps, so that its stop outlasts the bound.
    options_.stop_bound = 300ms;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  WorkerOptions options_;
  Counters counters_;
};

TEST_F(WorkerTest, UnitsThatCannotBeMadeOrStartedAndTheOrderOfStop) {
  auto worker = Worker::Manager(options_);
  worker->AddPlugin("message uploader", [](const ContextPtr&, types::RemoteWorker&) { return nullptr; });
  worker->AddPlugin("good", [&](const ContextPtr& ctx, types::RemoteWorker& remote) {
    // The lambda captures worker by reference, which works because the variable is already set
    // when AddPlugin is called.
    EXPECT_EQ(&remote, worker.get());
    EXPECT_FALSE(ctx->done());
    return std::make_shared<TestPlugin>(counters_, false, 0ms, "good");
  });
  worker->AddPlugin("broken", [&](const ContextPtr&, types::RemoteWorker&) {
    return std::make_shared<TestPlugin>(counters_, true, 0ms, "broken");
  });
  worker->AddService("voq", "VOQ App", [](const ContextPtr&, types::RemoteWorker&) {
    return std::make_shared<TestService>();
  });

  // A factory that returned null leaves no unit under its name, while the others can be looked up
  // before Start.
  EXPECT_EQ(worker->GetPlugin("message uploader"), nullptr);
  EXPECT_NE(worker->GetPlugin("good"), nullptr);
  EXPECT_NE(worker->GetService("voq"), nullptr);
  // The origin table is fed by the service's GetInfo: its connection ID voq-1 leads to the display
  // name, and an ID that no service claims gives an empty text.
  EXPECT_EQ(worker->GetOrigin("voq-1"), "VOQ App");
  EXPECT_EQ(worker->GetOrigin("store"), "");
  // Both calls report success with no message plugin present. The restart count stays 0 although
  // "good" exists, so units under other names are not reached.
  EXPECT_TRUE(worker->ReloadPluginsOfConnection("voq-1"));
  EXPECT_TRUE(worker->DelPluginsOfConnection("voq-1"));
  EXPECT_EQ(counters_.restarts, 0);

  // An old marker from an earlier run is replaced by an empty one.
  const fs::path ready = dir_ / "ready";
  std::ofstream(ready) << "stale";
  worker->Start(ready.string());
  // Both test plugins count here, the failing one too, because Start counts before it fails. The
  // service has no counter.
  EXPECT_EQ(counters_.starts, 2);
  ASSERT_TRUE(fs::exists(ready));
  EXPECT_EQ(fs::file_size(ready), 0u);

  struct stat info{};
  // Checked without waiting, unlike the IPC socket below: Start must not return before the HTTP
  // socket exists with its final mode.
  ASSERT_EQ(::stat(options_.unix_sock.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0660);
  // The IPC server binds on its own task and sets the mode right after: wait for both.
  for (int i = 0; i < 400; ++i) {
    // The mode is part of the condition because a socket seen between bind and chmod would fail
    // the check below. 400 rounds of 50 ms allow about 20 seconds.
    if (::stat(options_.remote_ctrl_sock.c_str(), &info) == 0 && (info.st_mode & 0777) == 0600) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(::stat(options_.remote_ctrl_sock.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);

  auto client = internal::web::testing::Client::Unix(options_.unix_sock);
  EXPECT_EQ(client.request("GET", "/good").body, "here");
  auto broken = client.request("GET", "/broken");  // a unit whose start failed has no routes
  EXPECT_EQ(broken.status, 404);
  EXPECT_EQ(broken.body, "404 page not found");
  auto services = client.request("GET", "/api/v1/remotectl/services");
  EXPECT_EQ(services.body,
            R"({"data":[{"name":"voq","displayName":"VOQ App","connectionID":["voq-1"],"path":"/api/v1/voq","enable":true,"status":""}]})");
  auto tags = client.request("GET", "/api/v1/remotectl/tags");
  EXPECT_EQ(tags.status, 200);
  EXPECT_EQ(tags.body, "");

  worker->Stop();
  EXPECT_EQ(counters_.stops, 2);  // the unit whose start failed is stopped too
  // Stop removes the remote control socket but leaves the ready file where it is.
  EXPECT_FALSE(fs::exists(options_.remote_ctrl_sock));
  EXPECT_TRUE(fs::exists(ready));
}

TEST_F(WorkerTest, StopWaitsForAUnitThatIgnoresTheStopContext) {
  auto worker = Worker::Manager(options_);
  worker->AddPlugin("slow", [&](const ContextPtr&, types::RemoteWorker&) {
    return std::make_shared<TestPlugin>(counters_, false, 1s, "slow");
  });
  worker->Start((dir_ / "ready").string());
  // Read after Start has returned, so that only the stop is measured.
  const auto began = std::chrono::steady_clock::now();
  worker->Stop();
  // The unit sleeps 1 s against a bound of 300 ms, so a worker that gave up at the bound would
  // return too early and fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_EQ(counters_.stops, 1);
  EXPECT_TRUE(worker->Context()->done());
}

TEST_F(WorkerTest, StartGoesOnWhenTheHttpSocketCannotBeMade) {
  // A regular file where the socket's folder should be: listening fails, the start goes on.
  std::ofstream(dir_ / "blocker") << "x";
  options_.unix_sock = (dir_ / "blocker" / "connMgmt.sock").string();
  // The socket never appears in this test, so few tries keep Start from waiting long for it.
  options_.socket_wait_tries = 3;
  auto worker = Worker::Manager(options_);
  worker->AddPlugin("good", [&](const ContextPtr&, types::RemoteWorker&) {
    return std::make_shared<TestPlugin>(counters_, false, 0ms, "good");
  });
  worker->Start((dir_ / "ready").string());
  EXPECT_EQ(counters_.starts, 1);
  EXPECT_TRUE(fs::exists(dir_ / "ready"));
  worker->Stop();
}

// The stop reaches the IPC server between its bind and its chmod (the hook holds the start there
// until the stop has removed the socket file): the worker stops cleanly instead of ending the
// process as if the socket could not be served.
TEST_F(WorkerTest, AStopInTheMiddleOfTheIpcServersStartIsAStop) {
  const std::string socket = options_.remote_ctrl_sock;
  // The hook takes its own copy of the path, as it is stored outside this scope, and lets other
  // sockets pass at once. The 20 second limit keeps a stop that never removes the file from
  // hanging the test.
  ipc::SetAfterBindHookForTesting([socket](const std::string& path) {
    if (path != socket) return;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (fs::exists(fs::symlink_status(path)) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
  });
  auto worker = Worker::Manager(options_);
  worker->Start((dir_ / "ready").string());
  worker->Stop();
  // Taken out only after Stop, when the held start is over, so that the hook does not reach into
  // later tests.
  ipc::SetAfterBindHookForTesting(nullptr);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
  EXPECT_TRUE(worker->Context()->done());
}

TEST_F(WorkerTest, RestartAndDeleteReachTheMessagePlugin) {
  auto worker = Worker::Manager(options_);
  worker->AddPlugin("message uploader", [&](const ContextPtr&, types::RemoteWorker&) {
    return std::make_shared<TestPlugin>(counters_, false, 0ms, "messages");
  });
  // The worker finds this plugin by the name "message uploader", not by the route "messages" that
  // its GetName returns. Start is not needed first.
  EXPECT_TRUE(worker->ReloadPluginsOfConnection("voq-1"));
  EXPECT_TRUE(worker->DelPluginsOfConnection("voq-1"));
  EXPECT_EQ(counters_.restarts, 1);
  EXPECT_EQ(counters_.deletes, 1);
}

}  // namespace
}  // namespace voq::pkg::remote
