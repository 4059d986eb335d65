/*
 * Answers the monitor handlers listed below with a reply of 501 and an empty second member; the
 * request is taken by reference and never read.
 */
#include "corvane/pellix/api/monitor/monitor.h"

namespace voq::corvane::pellix::api::monitor {
#define STUB(name) \
  helper::Reply Monitor::name(helper::RequestData&) { return helper::Reply{501, {}}; }
STUB(GetMonitorStats)
STUB(GetEnabledList)
STUB(PostMonitorEnable)
STUB(PostMonitorDisable)
STUB(GetMonitorList)
STUB(PutMonitorList)
STUB(DeleteMonitorList)
STUB(PostTagPublish)
STUB(PostVirtualTagPublish)
STUB(PutHubCommand)
STUB(PostVirtualTag)
STUB(PutVirtualTag)
STUB(DelVirtualTag)
STUB(DeleteVirtualTag)
}  // namespace voq::corvane::pellix::api::monitor
