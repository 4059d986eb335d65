#include "cmd/voqclientd/plugins.h"

#include "plugin/devicedb/plugin.h"

namespace voq::cmd {

void RegisterUnits(pkg::remote::Worker& worker) {
  // The plugins "message uploader", "devicedb", "store", "appman", "apiV1" and the service
  // "voq" (origin "VOQ App") register here, in that order, as they are built.
  worker.AddPlugin("devicedb", plugin::devicedb::New);
}

}  // namespace voq::cmd
