/*
 * Runs the table monitor and returns its int result unchanged.
 */
#include "cmd/voqclientd/commands.h"
#include "pkg/remote/table_monitor.h"

namespace voq::cmd {

int RunMonitor() { return pkg::remote::TableMonitor(); }

}  // namespace voq::cmd
