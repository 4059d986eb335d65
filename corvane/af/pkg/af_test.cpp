/*
 * Tests the path setup, the two commands and a missing script against a small Lua framework
 * written to a temporary folder. The path test runs lib::Init in a child process, because it
 * changes the environment. The command tests share one process-wide interpreter, and each run
 * parses a new command tree while standard output is captured.
 */
#include "corvane/af/pkg/af.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "corvane/af/pkg/lib/lib.h"

namespace voq::corvane::af::pkg {
namespace {

// LUA_PATH as a fresh process computes it at start for a given AF_PATH (nullptr: unset).
std::string LuaPathInChild(const char* af_path) {
  // The child changes its own copy of the environment and sends the resulting LUA_PATH back
  // through this pipe.
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (af_path == nullptr) unsetenv("AF_PATH"); else setenv("AF_PATH", af_path, 1);
    // An earlier value shows that Init replaces LUA_PATH instead of adding to it.
    setenv("LUA_PATH", "earlier", 1);
    lib::Init();
    const char* value = std::getenv("LUA_PATH");
    std::string text = value ? value : "";
    (void)!write(fds[1], text.data(), text.size());
    // Leaves without running exit handlers or the rest of the test program in the child.
    _exit(0);
  }
  // The parent's write end must be closed, or the read loop would never see the end of the data.
  close(fds[1]);
  std::string out;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

TEST(AfTest, LuaPathFollowsTheFrameworkRoot) {
  const std::string defaults =
      "/var/orvanta/af/internal/?.lua;/var/orvanta/af/lib/?.lua;/var/orvanta/af/zelkor/?.lua;/var/orvanta/af/?.lua";
  EXPECT_EQ(LuaPathInChild(nullptr), defaults);
  EXPECT_EQ(LuaPathInChild(""), defaults);
  EXPECT_EQ(LuaPathInChild("/opt/fw"), "/opt/fw/internal/?.lua;/opt/fw/lib/?.lua;/opt/fw/zelkor/?.lua;/opt/fw/?.lua");
}

class AfCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id gives every test in this process the same path, so the search path that the
    // lasting interpreter took at its creation stays valid.
    root_ = std::filesystem::temp_directory_path() / ("voq-af-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "lib");
    std::ofstream(root_ / "lib" / "helper.lua") << "return { wrap = function(r) return '{\"data\":' .. r .. ',\"code\":200}' end }\n";
    std::ofstream(root_ / "lib" / "index.lua")
        << "local helper = require('helper')\n"
        << "function GetFunctions(req) return '{\"data\":[\"Echo\",\"NotAFunction\"]}' end\n"
        << "function Echo(req) return helper.wrap(req) end\n"
        << "function Broken(req) error('boom') end\n"
        << "NotAFunction = 5\n";
    // AF_PATH must be set before lib::Init reads it, and both must come before the first call
    // creates the interpreter.
    setenv("AF_PATH", root_.c_str(), 1);
    lib::Init();
    Init();
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Runs the tree under a test-only root command and returns what it printed.
  // A tree is parsed once in a process's life: each run gets a fresh one.
  std::string Run(std::vector<std::string> args, bool* failed = nullptr) {
    Init();
    CLI::App root("test root", "test");
    root.add_subcommand(Command());
    // CLI11 takes a vector of arguments in reverse order, with the first argument last.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    ::testing::internal::CaptureStdout();
    try {
      root.parse(reversed);
      if (failed) *failed = false;
    } catch (const CLI::Error&) {
      if (failed) *failed = true;
    }
    return ::testing::internal::GetCapturedStdout();
  }

  std::filesystem::path root_;
};

TEST_F(AfCommandTest, ListPrintsEachFunction) {
  EXPECT_EQ(Run({"af", "list"}), "- Echo\n- NotAFunction\n");
}

TEST_F(AfCommandTest, ExecPrintsTheResponse) {
  // Without a request, Exec sends "{}", which Echo wraps as the data.
  EXPECT_EQ(Run({"af", "exec", "-f", "Echo"}), "{\n  \"data\": {},\n  \"code\": 200,\n  \"error\": null\n}\n");
  EXPECT_EQ(Run({"af", "exec", "--func", "Echo", "-r", "[1]"}),
            "{\n  \"data\": [\n    1\n  ],\n  \"code\": 200,\n  \"error\": null\n}\n");
  // Calling a number and raising an error print the same response: the error becomes an empty
  // object, without its text.
  const std::string failed = "{\n  \"data\": null,\n  \"code\": 0,\n  \"error\": {}\n}\n";
  EXPECT_EQ(Run({"af", "exec", "-f", "NotAFunction"}), failed);
  EXPECT_EQ(Run({"af", "exec", "-f", "Broken"}), failed);

  bool refused = false;
  Run({"af", "exec"}, &refused);
  EXPECT_TRUE(refused);
  std::ostringstream out;
  auto result = Exec("", "", out);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "need input function name");
}

TEST_F(AfCommandTest, AMissingIndexFailsTheCall) {
  // Echo may still be a global from an earlier test, yet the call fails because Do loads the index
  // first each time.
  std::filesystem::remove(root_ / "lib" / "index.lua");
  auto [answer, error] = lib::Do("Echo", "{}");
  EXPECT_EQ(answer, "{}");
  ASSERT_TRUE(error);
  bool failed = false;
  Run({"af", "list"}, &failed);
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace voq::corvane::af::pkg
