#pragma once
// The message groups of one connection: its group file, its list of groups in the file's order,
// and the starting and stopping of the enabled ones.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/util/log.h"
#include "plugin/message/group_entry.h"
#include "types/types.h"

namespace voq::plugin::message {

class groupController {  // NOLINT(readability-identifier-naming)
 public:
  groupController(std::string connection_id, std::string file, std::vector<std::shared_ptr<GroupEntry>> list)
      : connID(std::move(connection_id)), path(std::move(file)), groups(std::move(list)) {}

  // Every enabled group (a negative position) or the one at the position, each in a task of its
  // own; returns at once. A group whose id does not fit the message ids is logged and left alone.
  void start(int position, types::RemoteWorker& worker, const GroupOptions& options, const internal::util::Entry& log);
  // Every enabled group or the one at the position, one after the other.
  void stop(int position);

  // The configurations, in list order.
  [[nodiscard]] std::vector<ConfEntry> Confs() const;

  // Serialises starting and stopping.
  std::mutex lock;
  const std::string connID;
  const std::string path;
  // Changed only under the plugin's lock.
  std::vector<std::shared_ptr<GroupEntry>> groups;
};

}  // namespace voq::plugin::message
