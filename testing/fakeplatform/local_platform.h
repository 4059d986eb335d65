#pragma once
// A fake platform for one test: its sockets in a fresh temporary folder, its APIs on free loopback
// ports, and the platform client's defaults (API addresses, authentication, secrets and audit
// sockets) pointed at it while the object lives. The destructor stops it, puts the previous
// defaults back and removes the folder.
//
//   auto platform = LocalPlatform::Start("apiv1");
//   ASSERT_TRUE(platform) << platform.error().message();
//   (*platform)->app().script(...);
#include <memory>
#include <string>
#include <string_view>

#include "corvane/pkg/orvanta/defaults.h"
#include "internal/errors/error.h"
#include "testing/fakeplatform/fake_platform.h"

namespace voq::testing::fakeplatform {

class LocalPlatform {
 public:
  // The folder is named after the prefix.
  [[nodiscard]] static Result<std::unique_ptr<LocalPlatform>> Start(std::string_view prefix);
  ~LocalPlatform();
  LocalPlatform(const LocalPlatform&) = delete;
  LocalPlatform& operator=(const LocalPlatform&) = delete;

  FakePlatform& platform() { return *platform_; }
  FakePlatform* operator->() { return platform_.get(); }
  [[nodiscard]] const std::string& folder() const { return folder_; }

 private:
  LocalPlatform() = default;

  std::string folder_;
  std::unique_ptr<FakePlatform> platform_;
  std::unique_ptr<corvane::pkg::orvanta::ScopedDefaults> defaults_;
};

}  // namespace voq::testing::fakeplatform
