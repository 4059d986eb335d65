#pragma once
// What the `fakeplatform` program serves as the device that a run talks to, beyond the library's
// own answers: the twin's property endpoints on the application API with a small device's
// settings, the installed modules ("system/modules") and the audit log's query ("audits" without
// "monitor"), with no software-update event yet. Each is a property or a script, so the program's
// --property and --script flags replace it. Tests that build the platform in-process start
// without them and script what they need.
#include "testing/fakeplatform/fake_platform.h"

namespace voq::testing::fakeplatform {

void ServeSampleDevice(FakePlatform& platform);

}  // namespace voq::testing::fakeplatform
