// Test servers end with the test that started them, however it ends.
#include "testing/mosquitto/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace voq::testing::mosquitto {
namespace {

TEST(ChildProcessTest, DiesWithItsOwner) {
  // Orphans become this process's children, so the server can be reaped once its owner is gone.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir dir("child-process");
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t owner = fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    // The owner starts a server and ends without cleaning up, as an aborted test does.
    const auto output = dir.path() / "server.out";
    ChildProcess server({"sh", "-c", "echo up; exec sleep 1000"}, output);
    WaitUntil([&] { return ReadWholeFile(output) == "up\n"; });
    const pid_t pid = server.pid();
    (void)!write(fds[1], &pid, sizeof pid);
    _exit(0);
  }
  close(fds[1]);
  pid_t server = -1;
  ASSERT_EQ(read(fds[0], &server, sizeof server), static_cast<ssize_t>(sizeof server));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(owner, &status, 0), owner);

  const bool ended = WaitUntil([&] { return waitpid(server, &status, WNOHANG) == server; });
  if (!ended) {
    kill(server, SIGKILL);
    waitpid(server, &status, 0);
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(ended) << "the server outlived its owner";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(ChildProcessTest, RunsTheProgramFoundOnThePathWithItsOutputInTheFile) {
  TempDir dir("child-process");
  const auto output = dir.path() / "out";
  {
    ChildProcess echo({"sh", "-c", "echo out; echo err >&2"}, output);
    ASSERT_TRUE(WaitUntil([&] { return !echo.Running(); }));
  }
  EXPECT_EQ(ReadWholeFile(output), "out\nerr\n");
  EXPECT_THROW(ChildProcess({"no-such-program-anywhere"}, output), std::runtime_error);
}

}  // namespace
}  // namespace voq::testing::mosquitto
