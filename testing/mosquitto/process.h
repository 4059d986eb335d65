#pragma once
// Child processes for tests: run a tool to completion, or keep a server running until the owner
// ends it. Programs are started without a shell, with their arguments as given.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace voq::testing::mosquitto {

struct CommandResult {
  int exit_status = -1;  // -1 when the program could not run or was killed by a signal
  std::string output;    // standard output and standard error together
};

// Runs argv[0] (searched on PATH) and waits for it.
CommandResult RunCommand(const std::vector<std::string>& argv);

// Like RunCommand, but throws std::runtime_error with the output when the exit status is not 0.
std::string RunOrThrow(const std::vector<std::string>& argv);

// A running child whose standard output and error go to a file. The destructor kills and reaps it;
// the kernel kills it (SIGKILL) when the thread that started it ends first, so that a test that
// aborts or is killed leaves no server running. Start long-lived children from a thread that
// outlives them (a test's main thread). The child leads a process group of its own, so that job
// control never resumes it behind the test's back (the kernel sends SIGCONT to a stopped process
// whose process group is left without a parent outside it, as when the shell that started the
// test goes).
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& output_file);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  [[nodiscard]] pid_t pid() const { return pid_; }
  // True while the child has not exited (reaps it when it has).
  bool Running();
  // Sends the signal and waits for the child to end.
  void Signal(int signal_number);
  // Sends the signal and returns.
  void Send(int signal_number);
  // Freezes the child (SIGSTOP) and returns once the kernel has stopped it; false when it has
  // ended instead.
  bool Stop();
  // Lets a frozen child go on (SIGCONT) and returns once it runs again.
  bool Continue();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool stopped_ = false;
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int FreePort();

// The CPU time (user and system, in clock ticks) that this process's live threads of that name
// have used so far: a busy loop in one of them shows, whatever the other threads do.
long ThreadTicks(const std::string& thread_name);

// Polls `ready` every 10 ms until it returns true or the bound passes; true when it did.
template <class Ready>
bool WaitUntil(Ready ready, std::chrono::milliseconds bound = std::chrono::seconds(20));

// A fresh folder under the system's temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "voq-test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void WriteWholeFile(const std::filesystem::path& path, const std::string& content);

template <class Ready>
bool WaitUntil(Ready ready, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace voq::testing::mosquitto
