/*
 * Scripts three fixed GET answers about the device, its first Ethernet port and the agent's
 * application record. The bodies take their identifying values from the header's constants, so a
 * test can compare against the same names.
 */
#include "testing/fakeplatform/device_routes.h"

#include <nlohmann/json.hpp>

namespace voq::testing::fakeplatform {

void ScriptDeviceRoutes(ScriptedService& app) {
  using json = nlohmann::json;
  // The sizes agree with each other: 5368709120 free + 2147483648 used = 7516192768 total, and
  // 2147483648 / 7516192768 gives the 28.6 percent. Change them together.
  const json disk = {{"name", "System"},
                     {"mount", "/"},
                     {"device", "/dev/mmcblk0p2"},
                     {"total", 7516192768},
                     {"free", 5368709120},
                     {"used", 2147483648},
                     {"percent", 28.6},
                     {"tags", {{"used", "diskUsed"}, {"free", "diskFree"}, {"percent", "diskPercent"}}}};
  // json::array makes the one-element list explicit; plain braces around a single value can be
  // taken as a copy of that value, which would turn "disk" into an object.
  app.script("GET", "/api/v1/device/general",
             Answer::Json(200, json{{"data",
                                     {{"modelName", kDeviceModelName},
                                      {"serialNumber", kDeviceSerialNumber},
                                      {"firmwareVersion", kDeviceFirmwareVersion},
                                      {"hostName", "device-1"},
                                      {"disk", json::array({disk})}}}}
                                   .dump()));
  // The port number is part of the literal path, and the "id" in the body has to match it.
  app.script("GET", "/api/v1/device/ethernets/1",
             Answer::Json(200, json{{"data",
                                     {{"id", 1},
                                      {"name", "eth0"},
                                      {"displayName", "LAN1"},
                                      {"mac", kDeviceEth1Mac},
                                      {"enable", true},
                                      {"wan", true}}}}
                                   .dump()));
  app.script("GET", "/api/v1/apps/voqclient",
             Answer::Json(200, json{{"data",
                                     {{"name", "voqclient"},
                                      {"displayName", "VOQ Client Application"},
                                      {"version", kAgentVersion},
                                      {"status", "running"}}}}
                                   .dump()));
}

}  // namespace voq::testing::fakeplatform
