#pragma once
// The application API's answers about the device itself, as a device fresh from the factory gives
// them: "device/general" (model, serial number, firmware, disks), "device/ethernets/1" (the first
// Ethernet port) and "apps/voqclient" (the agent's own application record). They are scripts, so a
// test replaces any of them with script().
#include "testing/fakeplatform/service.h"

namespace voq::testing::fakeplatform {

inline constexpr const char* kDeviceModelName = "OVX-1200";
inline constexpr const char* kDeviceSerialNumber = "SN0000000042";
inline constexpr const char* kDeviceFirmwareVersion = "3.0.0";
inline constexpr const char* kDeviceEth1Mac = "00:90:e8:0a:1b:2c";
inline constexpr const char* kAgentVersion = "3.0.0-1";

void ScriptDeviceRoutes(ScriptedService& app);

}  // namespace voq::testing::fakeplatform
