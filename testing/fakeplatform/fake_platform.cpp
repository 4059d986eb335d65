/*
 * Brings the fake services up and down as one unit. Start() binds every listener first, then sets
 * the device answers and the agent socket, and only then starts serving, so the first request
 * already finds them. Stopping ends the event streams before the services that carry them.
 */
#include "testing/fakeplatform/fake_platform.h"

#include "testing/fakeplatform/device_routes.h"

namespace voq::testing::fakeplatform {

Result<std::unique_ptr<FakePlatform>> FakePlatform::Start(const FakePlatformOptions& options) {
  // The constructor is private, so std::make_unique cannot reach it. An early return below
  // destroys this object, and its destructor then runs stop() on services that were never started.
  std::unique_ptr<FakePlatform> platform(new FakePlatform());
  if (auto listening = platform->auth_.listen_unix(options.socket_dir + "/services.sock"); !listening) {
    return std::unexpected(listening.error());
  }
  if (auto listening = platform->secrets_.listen_unix(options.socket_dir + "/sms.sock"); !listening) {
    return std::unexpected(listening.error());
  }
  if (auto listening = platform->audit_.listen_unix(options.socket_dir + "/audit.sock"); !listening) {
    return std::unexpected(listening.error());
  }
  if (auto listening = platform->core_.listen_tcp(options.core_host, options.core_port); !listening) {
    return std::unexpected(listening.error());
  }
  if (auto listening = platform->app_.listen_tcp(options.app_host, options.app_port); !listening) {
    return std::unexpected(listening.error());
  }
  ScriptDeviceRoutes(platform->app_);
  platform->vpn_.set_agent_socket(options.agent_socket);
  platform->auth_.start();
  platform->secrets_.start();
  platform->audit_.start();
  platform->core_.start();
  platform->app_.start();
  return platform;
}

FakePlatform::~FakePlatform() {
  stop();
}

// Reaches the scripted answers only; an open change-event stream waits inside
// LineStreams::serve(), where cut() ends it.
void FakePlatform::release_all() {
  auth_.routes().release();
  secrets_.routes().release();
  audit_.routes().release();
  core_.routes().release();
  app_.routes().release();
}

// Runs a second time from the destructor after an explicit call. Stopping the change-event stream
// is lasting, unlike cut(), so a client that reconnects meanwhile is refused.
void FakePlatform::stop() {
  core_db_.stop();  // open event streams would hold the core API's shutdown
  audit_events_.stop();
  auth_.stop();
  secrets_.stop();
  audit_.stop();
  core_.stop();
  app_.stop();
}

}  // namespace voq::testing::fakeplatform
