#pragma once
// The watcher count: connections send monitor reports only while somebody watches (a reader of
// the info stream, a message group's byte-count input).
#include <mutex>
#include <vector>

#include "pkg/ipc/msg.h"

namespace voq::pkg::remote {

class Worker;

class SvcMonitor {
 public:
  explicit SvcMonitor(Worker& owner) : worker(owner) {}

  void enter();
  void exit();
  // The current reports: the connections' first, then the plugins'.
  std::vector<ipc::MonitorResponse> get();
  [[nodiscard]] int watchers() const {
    std::lock_guard lock(mutex);
    return count;
  }

 private:
  // Sends the request to every connection; called under the mutex.
  void ctrl(ipc::MonitorRequest::RequestType command);

  Worker& worker;
  int count = 0;
  mutable std::mutex mutex;
};

}  // namespace voq::pkg::remote
