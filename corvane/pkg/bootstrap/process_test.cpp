/*
 * Drives Process with real /bin/sh children and judges it by the lines its supervisor logs and by
 * the ready file. Each test has a fresh folder and log, starts a child through run, polls the log
 * with Eventually because the supervisor works on another thread, and then calls stop. Counts of
 * the started or starting lines show whether a child was tried again.
 */
#include "corvane/pkg/bootstrap/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "corvane/internal/file/file.h"
#include "corvane/pkg/bootstrap/test_log.h"
#include "testing/support/support.h"

namespace voq::corvane::pkg::bootstrap {
namespace {

namespace task = voq::internal::task;
using voq::testing::support::Eventually;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at once apart; the removal clears what an
    // earlier run with the same id may have left.
    folder_ = std::filesystem::path(::testing::TempDir()) / ("process_test_" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path folder_;
  // Outlives each Process, which is a local of the test body, so the logger pointer stays valid
  // while the supervisor writes.
  TestLog log_;
};

TEST_F(ProcessTest, AChildThatExitsIsStartedAgainUntilStopped) {
  const auto ready = (folder_ / "ready").string();
  const auto starts = (folder_ / "starts").string();
  // A stale ready file must not count: run removes it before it starts the child.
  { std::ofstream(ready) << "stale"; }
  Process process("child", ready, {"/bin/sh", "-c", "echo x >> '" + starts + "'; touch '" + ready + "'; sleep 1"},
                  task::Context::Background(), orvanta::Entry(&log_.logger()));
  process.SetRestartPause(std::chrono::milliseconds(100));
  process.run();
  EXPECT_TRUE(internal::file::FileExists(ready));
  EXPECT_TRUE(process.ready());
  // Two starts mean the first child ended by itself after about 1 s and a second followed the 100
  // ms pause; stop then meets that one in its sleep.
  ASSERT_TRUE(Eventually([&] { return log_.Count("stopped, code:0") >= 1 && log_.Count("msg=started") >= 2; }));
  process.stop();
  EXPECT_TRUE(log_.Has("exiting, process ready:true"));
  EXPECT_TRUE(log_.Has("msg=exited"));
  // Killed while it slept: a signal ends it, so no exit code.
  EXPECT_TRUE(log_.Has("stopped, code:-1"));
  const auto lines = log_.Count("msg=started");
  // Three times the restart pause, so a supervisor that was still running would have logged
  // another start.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(log_.Count("msg=started"), lines);
}

TEST_F(ProcessTest, AStopEndsTheWaitForTheReadyFile) {
  const auto ready = (folder_ / "never").string();
  // With exec the sleep takes over the shell's process, so the kill hits it directly and leaves no
  // grandchild behind.
  Process process("child", ready, {"/bin/sh", "-c", "exec sleep 30"}, task::Context::Background(),
                  orvanta::Entry(&log_.logger()));
  // Here run blocks, as the file never appears, so stop has to come from another thread.
  std::jthread runner([&] { process.run(); });
  ASSERT_TRUE(Eventually([&] { return log_.Has("wait service ready, ready path:" + ready); }));
  process.stop();
  runner.join();
  EXPECT_TRUE(log_.Has("stopped, code:-1"));
  EXPECT_TRUE(log_.Has("msg=exited"));
}

TEST_F(ProcessTest, TheEndOfTheParentContextEndsTheProcess) {
  auto parent = task::Context::WithCancel(task::Context::Background());
  Process process("child", "", {"/bin/sh", "-c", "exec sleep 30"}, parent, orvanta::Entry(&log_.logger()));
  process.run();
  ASSERT_TRUE(Eventually([&] { return log_.Has("msg=started"); }));
  parent->cancel();
  ASSERT_TRUE(Eventually([&] { return log_.Has("stopped, code:-1"); }));
  process.stop();
  EXPECT_EQ(log_.Count("msg=started"), 1);
}

TEST_F(ProcessTest, AProgramThatCannotStartIsNotTriedAgain) {
  Process process("child", "", {"/nonexistent/program", "-x"}, task::Context::Background(),
                  orvanta::Entry(&log_.logger()));
  process.SetRestartPause(std::chrono::milliseconds(10));
  process.run();
  ASSERT_TRUE(Eventually([&] { return log_.Has("failed to start process:[/nonexistent/program -x], err:"); }));
  EXPECT_FALSE(process.ready());
  process.stop();
  // The starting line is logged even when the start fails, so a count of one means a single
  // attempt.
  EXPECT_EQ(log_.Count("msg=starting"), 1);
  EXPECT_TRUE(log_.Has("exiting, process ready:false"));
}

}  // namespace
}  // namespace voq::corvane::pkg::bootstrap
