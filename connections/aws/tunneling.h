#pragma once
// The secure-tunnel runner: on a tunnel notification it writes the local proxy's configuration and
// restarts `localproxy`, which carries the tunnel to the device's SSH service. The connection keeps
// its tunnel switch off, so nothing makes a runner in this program; it is complete all the same.
#include <sys/types.h>

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/errors/error.h"
#include "internal/util/log.h"

namespace voq::connections::aws {

// A tunnel notification.
struct tunnelingConf {
  std::string ClientAccessToken;  // "clientAccessToken"
  std::string ClientMode;         // "clientMode", read and not used
  std::string Region;             // "region"
  std::vector<std::string> Services;  // "services", read and not used
};

class tunneling {
 public:
  // `program` is looked up on the PATH ("localproxy" on a device).
  tunneling(internal::util::Entry log, std::string tunnel_path, std::string program = "localproxy");
  ~tunneling();
  tunneling(const tunneling&) = delete;
  tunneling& operator=(const tunneling&) = delete;

  // Starts the proxy with "--config" and the configuration's path. Never fails: a proxy that cannot
  // start is noticed when its waiting task reports the exit.
  Result<> start();
  // Kills a running proxy and waits for it: 10 s, then without a limit. Nothing when none runs.
  Result<> stop();
  // Stops the proxy, writes the configuration of the notification and starts the proxy again.
  Result<> update(std::string_view notification);

  // The proxy's process id, or 0 when none runs (for tests).
  [[nodiscard]] pid_t running_pid();

 private:
  Result<> stop_locked();

  std::mutex lock_;
  internal::util::Entry log_;
  std::string program_;
  std::string tunnelPath_;
  pid_t pid_ = 0;
  std::optional<std::future<int>> state_;  // the waiting task's exit result, while a proxy runs
  std::jthread waiter_;
};

// Decodes a notification; an invalid one is an error. A region or token holding a control
// character is refused too: a line break would add lines to the proxy's configuration.
[[nodiscard]] Result<tunnelingConf> ParseTunnelingConf(std::string_view text);

}  // namespace voq::connections::aws
