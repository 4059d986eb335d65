#pragma once
// Child programs of the bootstrap.
#include <sys/types.h>

#include <string>
#include <vector>

#include "internal/errors/error.h"

namespace voq::corvane::pkg::bootstrap {

// Starts argv[0] (looked up on PATH unless it holds a slash) with the arguments, its standard
// output and error going to ours or, with `discard_output`, nowhere. The list must not be empty.
// Error: "fork/exec <program>: <reason>".
[[nodiscard]] Result<pid_t> StartProgram(const std::vector<std::string>& argv, bool discard_output = false);

// Runs a program to its end with its output discarded and gives its exit status (-1 when a signal
// ended it).
Result<int> RunProgram(const std::vector<std::string>& argv);

// The exit status of a wait status: the code, or -1 when a signal ended the child.
[[nodiscard]] int ExitCode(int wait_status);

}  // namespace voq::corvane::pkg::bootstrap
