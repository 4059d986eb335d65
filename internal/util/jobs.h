#pragma once
// An ordered list of named tasks with optional conditions, run with or without a stop at the
// first failure.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "internal/util/log.h"

namespace voq::internal::util {

using JobsFunc = std::function<Result<>()>;

struct Job {
  std::string Name;
  JobsFunc Func;
  // When set, the task runs only if this answers true when its turn comes (read late, because it
  // usually reflects a flag that earlier tasks change).
  std::function<bool()> Condition;
};

struct Jobs {
  std::string Name;
  std::vector<Job> Tasks;
  std::optional<Error> Err;  // the error of the last task that failed in the latest run

  // Runs the tasks in order in the calling thread; the outcome is left in Err.
  void Run(const Entry& log, bool stop_on_error);
};

}  // namespace voq::internal::util
