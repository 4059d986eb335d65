#include "cmd/voqclientd/plugins.h"

#include "internal/qzlog/qzlog.h"
#include "pkg/voq/register.h"
#include "pkg/voq/service.h"
#include "pkg/voq/update_commands.h"
#include "plugin/apiv1/plugin.h"
#include "plugin/apps/plugin.h"
#include "plugin/devicedb/plugin.h"
#include "plugin/message/plugin.h"
#include "plugin/store/plugin.h"

namespace voq::cmd {

void RegisterUnits(pkg::remote::Worker& worker) {
  // The rows of the command table that are marked for audit post a command event once they ran.
  worker.PostCommandReceive = [](const std::string& name, const std::string& payload, const std::string& reply,
                                 const std::optional<Error>& error) {
    internal::qzlog::PostCommandReceive(name, payload, reply, error);
  };
  // The plugins "message uploader", "devicedb", "store", "appman", "apiV1" and the service
  // "voq" (origin "VOQ App") register here, in that order, as they are built.
  worker.AddPlugin("message uploader", plugin::message::New);
  worker.AddPlugin("devicedb", plugin::devicedb::New);
  worker.AddPlugin("store", plugin::store::New);
  worker.AddPlugin("appman", plugin::apps::New);
  worker.AddPlugin("apiV1", plugin::apiv1::New);
  worker.AddService(pkg::voq::kServiceName, pkg::voq::kServiceDisplayName, pkg::voq::NewWithFacade);
  worker.CheckOSUpdate = pkg::voq::CheckOSUpdate;
  worker.ExecOSUpdate = pkg::voq::ExecOSUpdate;
}

}  // namespace voq::cmd
