/*
 * Starts, stops and lists the message groups of one connection. start and stop hold the
 * controller's lock for their whole run and visit the selected groups in list order; Confs takes
 * no lock itself, so its caller must keep the list from changing.
 */
#include "plugin/message/group_controller.h"

#include "plugin/message/validate.h"

namespace voq::plugin::message {

namespace {

// A negative position visits the whole list; one past the end matches no index, so nothing is
// visited or reported.
template <class Visit>
void ForSelected(std::vector<std::shared_ptr<GroupEntry>>& groups, int position, Visit&& visit) {
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (position >= 0 && static_cast<std::size_t>(position) != i) continue;
    visit(*groups[i]);
  }
}

}  // namespace

void groupController::start(int position, types::RemoteWorker& worker, const GroupOptions& options,
                            const internal::util::Entry& log) {
  std::lock_guard guard(lock);
  ForSelected(groups, position, [&](GroupEntry& group) {
    const ConfEntry conf = group.Conf();
    if (!conf.Enable) return;
    // Checked before init, which would already stop a running group and reset its fields.
    if (!ValidGroupID(conf.ID)) {
      log.Errorf("connection:%s message group id:%d is out of range (0 to %d), not started", connID, conf.ID,
                 kMaxGroupID);
      return;
    }
    group.init(connID, conf.ID, worker, options);
    group.launch();
  });
}

void groupController::stop(int position) {
  std::lock_guard guard(lock);
  ForSelected(groups, position, [&](GroupEntry& group) {
    if (group.Conf().Enable) group.stop();
  });
}

std::vector<ConfEntry> groupController::Confs() const {
  std::vector<ConfEntry> confs;
  confs.reserve(groups.size());
  for (const auto& group : groups) confs.push_back(group->Conf());
  return confs;
}

}  // namespace voq::plugin::message
