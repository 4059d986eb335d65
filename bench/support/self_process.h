#pragma once
// This benchmark binary run again with other arguments, in a process of its own: a server whose
// memory is measured apart from the client's, or one measured case that must not inherit what
// earlier cases left in the heap. The child reads its standard input to learn when to stop (end of
// file) and writes its results to its standard output, which the parent reads.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace voq::bench::support {

class SelfProcess {
 public:
  // Starts /proc/self/exe with args. The child dies with the thread that started it.
  explicit SelfProcess(const std::vector<std::string>& args);
  SelfProcess(const SelfProcess&) = delete;
  SelfProcess& operator=(const SelfProcess&) = delete;
  // Closes the child's input, waits a moment for it to end, then kills it; reaps it.
  ~SelfProcess();

  [[nodiscard]] pid_t pid() const { return pid_; }
  // The next line of the child's output without its line feed; none once the output has ended.
  std::optional<std::string> ReadLine();
  // Closes the child's input (its signal to stop) and waits for it; its exit status, -1 when it
  // was killed or could not be waited for.
  int Finish();

 private:
  pid_t pid_ = -1;
  int input_ = -1;   // the child's standard input
  int output_ = -1;  // the child's standard output
  std::string buffered_;
  bool reaped_ = false;
  int status_ = -1;
};

// In the child: blocks until the parent closes the standard input (or dies).
void WaitForParentToClose();

}  // namespace voq::bench::support
