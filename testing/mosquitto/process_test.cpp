// Test servers end with the test that started them, however it ends.
#include "testing/mosquitto/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "internal/base/file.h"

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
    ChildProcess server({"sleep", "1000"}, dir.path() / "server.out");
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

// The state letter of /proc/<pid>/stat ('T' stopped); '?' when the process is gone.
char State(pid_t pid) {
  const std::string stat = internal::base::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const auto end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : '?';
}

TEST(ChildProcessTest, StaysFrozenWhenTheShellThatStartedItsOwnerGoes) {
  // A test run as a shell's job, whose shell goes away while the test has a server frozen: the
  // test's process group is left without a parent outside it, and the kernel sends SIGHUP and
  // SIGCONT to every process of that group when it holds a stopped one.
  TempDir dir("child-process");
  int report[2], release[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  const pid_t shell = fork();
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    if (fork() == 0) {
      // The test, a job of its own that outlives the hang-up.
      close(release[1]);
      setpgid(0, 0);
      signal(SIGHUP, SIG_IGN);
      ChildProcess server({"sleep", "1000"}, dir.path() / "server.out");
      server.Stop();
      const pid_t pid = server.pid();
      (void)!write(report[1], &pid, sizeof pid);
      char byte = 0;
      (void)!read(release[0], &byte, 1);
      _exit(0);  // the server dies with it
    }
    pause();
    _exit(0);
  }
  close(report[1]);
  close(release[0]);
  pid_t server = -1;
  ASSERT_EQ(read(report[0], &server, sizeof server), static_cast<ssize_t>(sizeof server));
  close(report[0]);
  EXPECT_EQ(State(server), 'T');
  kill(shell, SIGKILL);
  waitpid(shell, nullptr, 0);
  EXPECT_FALSE(WaitUntil([&] { return State(server) != 'T'; }, std::chrono::seconds(1)))
      << "resumed: " << State(server);
  close(release[1]);
}

TEST(ChildProcessTest, RunsTheProgramFoundOnThePathWithItsOutputInTheFile) {
  TempDir dir("child-process");
  const auto output = dir.path() / "out";
  {
    ChildProcess echo({"sh", "-c", "echo out; echo err >&2"}, output);
    ASSERT_TRUE(WaitUntil([&] { return !echo.Running(); }));
  }
  EXPECT_EQ(internal::base::ReadFile(output).value_or(""), "out\nerr\n");
  EXPECT_THROW(ChildProcess({"no-such-program-anywhere"}, output), std::runtime_error);
}

}  // namespace
}  // namespace voq::testing::mosquitto
