/*
 * Runs tasks one by one, logs the outcome of each and keeps the latest error in Err.
 */
#include "internal/util/jobs.h"

namespace voq::internal::util {

void Jobs::Run(const Entry& log, bool stop_on_error) {
  struct DoneLine {
    const Entry& log;
    const std::string& name;
    // A destructor writes the closing line, so it also appears when the loop returns early on an
    // error.
    ~DoneLine() {
      if (!name.empty()) log.Infof("Job:%s done", name);
    }
  } done_line{log, Name};
  if (!Name.empty()) log.Infof("Job:%s doing", Name);

  // Cleared first, so an error from an earlier run cannot pass for one of this run.
  Err.reset();
  const std::size_t count = Tasks.size();
  for (std::size_t i = 0; i < count; ++i) {
    const Job& job = Tasks[i];
    const std::size_t n = i + 1;
    if (job.Condition && !job.Condition()) {
      log.Infof("tasks[%d/%d] name:%s skip", n, count, job.Name);
      continue;
    }
    // A task without a function counts as a success.
    Result<> result = job.Func ? job.Func() : Result<>{};
    if (!result) {
      Err = result.error();
      log.Errorf("tasks[%d/%d] name:%s, result:failed, error:%s", n, count, job.Name, result.error().message());
      if (stop_on_error) return;
    } else {
      log.Infof("tasks[%d/%d] name:%s, result:success", n, count, job.Name);
    }
  }
}

}  // namespace voq::internal::util
