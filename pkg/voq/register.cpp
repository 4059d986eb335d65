#include "pkg/voq/register.h"

#include "pkg/voq/service.h"
#include "pkg/voq/update_commands.h"

namespace voq::pkg::voq {

void RegisterService(pkg::remote::Worker& worker) {
  worker.AddService(kServiceName, kServiceDisplayName, New);
  worker.CheckOSUpdate = CheckOSUpdate;
  worker.ExecOSUpdate = ExecOSUpdate;
}

}  // namespace voq::pkg::voq
