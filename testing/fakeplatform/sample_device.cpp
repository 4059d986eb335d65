/*
 * Fills a fake platform with the state of one small device. Each property is built as JSON and
 * stored as text under its path, then the application API gets scripted answers for the module
 * list and the audit query. The texts are all made within the one call, so they are fixed from
 * then on. The ordered JSON type keeps members in the order written here, where the plain type
 * would sort them by name.
 */
#include "testing/fakeplatform/sample_device.h"

#include <nlohmann/json.hpp>

#include "testing/fakeplatform/device_routes.h"

namespace voq::testing::fakeplatform {

void ServeSampleDevice(FakePlatform& platform) {
  using json = nlohmann::ordered_json;
  // One document per property that the agent's built-in twin setting reads; invented values, in
  // the shapes the twin maps (the members its filters remove are there to be removed).
  const std::pair<const char*, json> properties[] = {
      {"device/ethernets",
       json::array({{{"id", 1},
                     {"name", "eth0"},
                     {"displayName", "LAN1"},
                     {"enable", true},
                     {"wan", true},
                     {"mac", "02:00:00:00:00:01"},
                     {"ipv4", {{"mode", "dhcp"}, {"address", "192.0.2.10"}, {"netmask", "255.255.255.0"}}}}})},
      {"device/gps", {{"enable", false}, {"capabilities", {{"glonass", false}}}}},
      {"device/cellulars",
       json::array({{{"id", 1}, {"name", "wwan0"}, {"enable", false}, {"apn", ""}, {"signal", {{"rssi", -71}}}}})},
      {"device/serials", json::array({{{"id", 1},
                                       {"name", "ttyS0"},
                                       {"displayName", "PORT 1"},
                                       {"mode", "rs232"},
                                       {"baudRate", 115200},
                                       {"type", "uart"},
                                       {"capabilities", json::array({"rs232", "rs485"})}}})},
      {"device/time", {{"timezone", "UTC"}, {"ntp", {{"enable", false}, {"server", ""}}}, {"time", ""}}},
      {"device/route", json::array({{{"destination", "0.0.0.0/0"}, {"gateway", "192.0.2.1"}, {"interface", "eth0"}}})},
      {"device/network/wan", {{"name", "eth0"}, {"displayName", "LAN1"}}},
      {"system/provision", {{"enable", true}}},
      {"system/httpserver", {{"enable", true}, {"httpPort", 80}, {"httpsPort", 443}}},
      {"system/sshserver", {{"enable", false}, {"port", 22}}},
      {"system/serialconsole", {{"enable", false}}},
      {"system/update/settings", {{"autoCheck", false}, {"checkInterval", 86400}}},
      {"system/update/product", {{"name", kDeviceModelName}, {"currentVersion", kDeviceFirmwareVersion}}},
  };
  // The store is given text, not a JSON value; the provision entry, for example, is handed over as
  // {"enable":true}.
  for (const auto& [path, value] : properties) platform.properties().set(path, value.dump());

  const json modules = json::array({{{"name", "voqclient"},
                                     {"displayName", "VOQ Client Application"},
                                     {"version", kAgentVersion},
                                     {"status", "running"}}});
  // A later script for the same method and path replaces this one, so a caller that wants other
  // modules must script them after this function has run.
  platform.app().script("GET", "/api/v1/system/modules", Answer::Json(200, json{{"data", modules}}.dump()));
  // The path carries no query, so it matches a GET with any query unless the full target has a
  // script of its own.
  platform.app().script("GET", "/api/v1/audits", Answer::Json(200, R"({"data":[]})"));
}

}  // namespace voq::testing::fakeplatform
