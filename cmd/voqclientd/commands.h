#pragma once
#include <string>

namespace voq::cmd {

// Prints the settings as indented JSON, or writes the update text, a JSON object, to
// ".configuration". Non-zero when the update is refused or cannot be written.
int RunConf(const std::string& update);
// Sends the VPN's state to the platform's application API. Non-zero when that fails.
int RunReport(const std::string& data);
// The console monitor of connections and message groups.
int RunMonitor();
// The daemon: banner, worker with its plugins and service, wait for a signal, ordered stop.
int RunDaemon();

}  // namespace voq::cmd
