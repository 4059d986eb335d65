/*
 * Sets up a complete fake platform for one test and points the client's defaults at it. The
 * addresses can be copied only after the platform has started, because its ports are picked then.
 * Teardown runs in reverse: services, defaults, folder.
 */
#include "testing/fakeplatform/local_platform.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace voq::testing::fakeplatform {

Result<std::unique_ptr<LocalPlatform>> LocalPlatform::Start(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return Fail("mkdtemp: " + std::string(std::strerror(errno)));
  std::unique_ptr<LocalPlatform> local(new LocalPlatform());
  // Stored before the platform starts, so the destructor removes the folder if that fails.
  local->folder_ = pattern;
  auto started = FakePlatform::Start({.socket_dir = local->folder_, .core_port = 0, .app_port = 0});
  if (!started) return std::unexpected(started.error());
  local->platform_ = std::move(*started);
  local->platform_->system().Serve();
  corvane::pkg::orvanta::Defaults defaults;
  defaults.core_address = local->platform_->core_address();
  defaults.app_address = local->platform_->app_address();
  defaults.auth_socket = local->platform_->auth_socket();
  defaults.sms_socket = local->platform_->secrets_socket();
  defaults.audit_socket = local->platform_->audit_socket();
  local->defaults_ = std::make_unique<corvane::pkg::orvanta::ScopedDefaults>(std::move(defaults));
  return local;
}

LocalPlatform::~LocalPlatform() {
  // The pointer is null when Start() failed halfway.
  if (platform_) platform_->stop();
  defaults_.reset();
  // The overload with an error code reports a failed removal without throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

}  // namespace voq::testing::fakeplatform
