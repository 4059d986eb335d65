#pragma once
// The core API's device profile ("device/general") with a disk list of the test's choice, so that
// the store's databases land in the test's folders.
#include <cstdint>
#include <string>
#include <vector>

#include "testing/fakeplatform/service.h"

namespace voq::testing::fakeplatform {

struct FakeDisk {
  std::string name;
  std::string mount;
  std::string device = "/dev/fake0";
  std::uint64_t total = 8000000000;
  std::uint64_t free = 6000000000;
  std::uint64_t used = 2000000000;
  double percent = 25;
};

// The reply body: {"data": {... "disk": [...]}} with the platform's other profile members.
std::string DeviceGeneralBody(const std::vector<FakeDisk>& disks);

// Scripts GET /api/v1/device/general on the core API.
void ScriptDeviceGeneral(ScriptedService& core, const std::vector<FakeDisk>& disks);

}  // namespace voq::testing::fakeplatform
