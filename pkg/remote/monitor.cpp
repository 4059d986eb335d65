/*
 * Counts watchers and tells connections, over their monitor streams, to start or stop reporting; a
 * read gathers the results already stored for them and asks again if one is missing.
 */
#include "pkg/remote/monitor.h"

#include "pkg/remote/worker.h"

namespace voq::pkg::remote {

void SvcMonitor::enter() {
  std::lock_guard lock(mutex);
  // Sent on every entry, not just the first, so a connection that joined since the last Start gets
  // one too.
  ctrl(ipc::MonitorRequest::Start);
  ++count;
  worker.Log().Debugf("monitor count:%d", count);
}

void SvcMonitor::exit() {
  std::lock_guard lock(mutex);
  // Tests the count before the decrement: 2 to 1 sends nothing, 1 to 0 sends Stop.
  if (count-- == 1) ctrl(ipc::MonitorRequest::Stop);
  worker.Log().Debugf("monitor count:%d", count);
}

void SvcMonitor::ctrl(ipc::MonitorRequest::RequestType command) {
  ipc::MonitorRequest request;
  request.set_command(command);
  worker.GetClientPool().Range([&](const std::string&, const ipc::ConnnectionCliPtr& entry) {
    if (auto stream = entry->MonitorStream.Load()) {
      if (auto sent = stream->Send(request); !sent) {
        worker.Log().Warnf("send monitor(enable) failed, err:%s", sent.error().message());
      }
    } else {
      worker.Log().Warn("skip monitor because monitor stream is invalid");
    }
    return true;
  });
}

std::vector<ipc::MonitorResponse> SvcMonitor::get() {
  std::vector<ipc::MonitorResponse> reports;
  bool missing = false;
  worker.GetClientPool().Range([&](const std::string&, const ipc::ConnnectionCliPtr& entry) {
    if (auto result = entry->MonitorResult.Load()) {
      reports.push_back(*result);
    } else {
      worker.Log().Warnf("monitor:%s result is invalid", entry->Name);
      missing = true;
    }
    return true;
  });
  worker.ForEachPlugin([&](const std::shared_ptr<types::Plugin>& plugin) {
    for (auto& report : plugin->GetMonitor()) reports.push_back(std::move(report));
  });
  if (missing) {
    std::lock_guard lock(mutex);
    // The last watcher may have left during the collection; a Start sent then would have no Stop
    // to follow it.
    if (count > 0) ctrl(ipc::MonitorRequest::Start);
  }
  return reports;
}

}  // namespace voq::pkg::remote
