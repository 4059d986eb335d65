/*
 * Starts child programs through posix_spawnp and turns the outcome into a process id, an exit code
 * or an error. RunProgram starts its program through StartProgram and reaps it; a direct caller of
 * StartProgram has to reap the child itself.
 */
#include "corvane/pkg/bootstrap/command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/spawn_attributes.h"
#include "internal/base/text.h"

extern char** environ;

namespace voq::corvane::pkg::bootstrap {

Result<pid_t> StartProgram(const std::vector<std::string>& argv, bool discard_output) {
  if (argv.empty()) return Fail("fork/exec: no program");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow the strings of argv, which outlives the spawn call; the cast only meets
  // the C signature.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // The child starts with the default signal mask and actions, whatever this process blocks.
  ::voq::internal::base::SpawnAttributes attributes;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (discard_output) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  // The error number is the return value; errno is not used for it.
  const int error = ::posix_spawnp(&pid, args[0], &actions, attributes.get(), args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return Fail("fork/exec " + argv[0] + ": " + voq::internal::base::ErrnoText(error));
  return pid;
}

int ExitCode(int wait_status) {
  // An exit with 3 gives 3, a death by SIGKILL gives -1.
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

Result<int> RunProgram(const std::vector<std::string>& argv) {
  auto pid = StartProgram(argv, true);
  if (!pid) return std::unexpected(pid.error());
  int status = 0;
  // A signal handled meanwhile interrupts the wait without ending the child, so it is retried.
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(std::string("wait: ") + voq::internal::base::ErrnoText(errno));
  }
  return ExitCode(status);
}

}  // namespace voq::corvane::pkg::bootstrap
