/*
 * Renders a device profile as a JSON reply around the caller's disks and scripts it as one GET
 * answer; the text is built at the moment of scripting, so a disk list changed later has to be
 * scripted again.
 */
#include "testing/fakeplatform/device_general.h"

#include <nlohmann/json.hpp>

namespace voq::testing::fakeplatform {

// The list is created as an array outright, so an empty vector gives "disk":[] and not null. The
// ordered JSON type keeps the members in the order written here.
std::string DeviceGeneralBody(const std::vector<FakeDisk>& disks) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& disk : disks) {
    // The tags are fixed text that fits only the default sizes: a disk with used = 4000000000
    // still carries "2GB".
    list.push_back({{"name", disk.name},
                    {"mount", disk.mount},
                    {"device", disk.device},
                    {"total", disk.total},
                    {"free", disk.free},
                    {"used", disk.used},
                    {"percent", disk.percent},
                    {"tags", {{"used", "2GB"}, {"free", "6GB"}, {"percent", "25%"}}}});
  }
  const nlohmann::ordered_json profile = {{"description", ""},
                                          {"hostName", "fake-device"},
                                          {"modelName", "FAKE-1000"},
                                          {"serialNumber", "FAKE0001"},
                                          {"firmwareVersion", "1.0.0"},
                                          {"softwareVersion", "1.0.0"},
                                          {"biosVersion", "1.0"},
                                          {"cpu", "fake"},
                                          {"memorySize", 1024},
                                          {"disk", list},
                                          {"lastBootTime", "2024-01-01T00:00:00Z"}};
  return nlohmann::ordered_json{{"data", profile}}.dump();
}

void ScriptDeviceGeneral(ScriptedService& core, const std::vector<FakeDisk>& disks) {
  core.script("GET", "/api/v1/device/general", Answer::Json(200, DeviceGeneralBody(disks)));
}

}  // namespace voq::testing::fakeplatform
