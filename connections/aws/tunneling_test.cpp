/*
 * Drives the runner against a real child process: a shell script stands in for the proxy and
 * leaves its traces in a temporary directory. The tests compare the configuration file, the
 * recorded starts, the process id and the captured log lines. They cover a restart, refused
 * notifications and a stop with nothing to stop.
 */
#include "connections/aws/tunneling.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testing/support/support.h"

namespace voq::connections::aws {
namespace {

// A `localproxy` that records its arguments, one line per start, and sleeps until killed.
class TunnelingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run side by side out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() / ("voq-tunnel-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // With exec, sleep takes over the shell's process id, so the kill reaches it and no sleeping
    // child is left behind.
    std::ofstream(dir_ / "localproxy") << "#!/bin/sh\necho \"$@\" >>\"" << (dir_ / "starts").string()
                                       << "\"\nexec sleep 600\n";
    std::filesystem::permissions(dir_ / "localproxy", std::filesystem::perms::owner_all);
    sink_ = std::make_shared<testing::support::LogLines>();
    runner_ = std::make_unique<tunneling>(internal::util::LogNewWithSink(sink_, false), Config(),
                                          (dir_ / "localproxy").string());
  }
  void TearDown() override {
    // The runner goes first: its destructor ends the script before the directory is removed.
    runner_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string Config() const { return (dir_ / "tunnel.ini").string(); }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Signal 0 only asks whether the process exists. The check for a positive id matters because
  // kill with 0 addresses the caller's own process group.
  bool Alive(pid_t pid) const { return pid > 0 && ::kill(pid, 0) == 0; }

  std::filesystem::path dir_;
  std::shared_ptr<testing::support::LogLines> sink_;
  std::unique_ptr<tunneling> runner_;
};

TEST_F(TunnelingTest, ANotificationWritesTheConfigurationAndStartsTheProxy) {
  ASSERT_TRUE(runner_->update(R"({"clientAccessToken":"tok","clientMode":"destination","region":"eu-west-1",
                                  "services":["SSH"]})"));
  EXPECT_EQ(Read("tunnel.ini"), "region = eu-west-1\ndestination-app = 127.0.0.1:22\naccess-token = tok");
  struct stat info {};
  ASSERT_EQ(::stat(Config().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Polled, because update returns once the child is spawned, which may be before the script has
  // written its line.
  ASSERT_TRUE(testing::support::Eventually([&] { return Read("starts") == "--config " + Config() + "\n"; }));
  pid_t first = runner_->running_pid();
  EXPECT_TRUE(Alive(first));
  EXPECT_TRUE(sink_->Contains("[tunneling] running, arg:[--config " + Config() + "]"));

  // A second notification stops the running proxy before it writes, then starts a new one.
  ASSERT_TRUE(runner_->update(R"({"clientAccessToken":"tok2","region":"us-east-1"})"));
  EXPECT_TRUE(sink_->Contains("[tunneling] exit success"));
  EXPECT_NE(runner_->running_pid(), first);
  EXPECT_EQ(Read("tunnel.ini"), "region = us-east-1\ndestination-app = 127.0.0.1:22\naccess-token = tok2");
  // Both starts write the same line, so twice its length means two starts.
  ASSERT_TRUE(testing::support::Eventually([&] { return Read("starts").size() == 2 * ("--config " + Config() + "\n").size(); }));

  ASSERT_TRUE(runner_->stop());
  EXPECT_EQ(runner_->running_pid(), 0);
}

TEST_F(TunnelingTest, ABadNotificationLeavesTheFileAndTheProxyStopped) {
  ASSERT_TRUE(runner_->update(R"({"clientAccessToken":"tok","region":"r1"})"));
  const std::string before = Read("tunnel.ini");
  for (const char* bad : {"not json", R"({"region":5})", R"({"clientAccessToken":"tok\ndestination-app = evil:22"})",
                          R"({"region":"r\u0000"})"}) {
    EXPECT_FALSE(runner_->update(bad)) << bad;
    EXPECT_EQ(Read("tunnel.ini"), before) << bad;
    // The first bad text meets a running proxy and shows that it is stopped; the others find none.
    EXPECT_EQ(runner_->running_pid(), 0) << bad;
  }
}

TEST_F(TunnelingTest, StopWithoutAProxyDoesNothing) {
  EXPECT_TRUE(runner_->stop());
  // No log line at all shows that stop returned before its waiting part.
  EXPECT_FALSE(sink_->Contains("[tunneling]"));
}

}  // namespace
}  // namespace voq::connections::aws
