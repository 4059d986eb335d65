/*
 * Builds the process-wide settings record on first use and hands out references to it. Both
 * getters go through one builder under a mutex, so the first caller decides whether the record
 * gets a token. The setter for tests swaps the record under the same mutex.
 */
#include "internal/util/settings.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "corvane/pkg/orvanta/orvanta.h"

namespace voq::internal::util {
namespace {

// Guards the two pointers' owners below, not the record's fields: callers read those through the
// returned reference after the lock is gone, so a record must not be changed in place.
std::mutex g_setting_mutex;
std::unique_ptr<CloudSetting> g_setting;
// Records replaced by tests stay alive: readers may still hold references to them.
std::vector<std::unique_ptr<CloudSetting>> g_replaced;

}  // namespace

bool CloudSetting::IsSupportCommnad(const std::string& name) const {
  return std::find(Commands.begin(), Commands.end(), name) != Commands.end();
}

bool CloudSetting::IsSupportService(const std::string&) const { return true; }

// The order of the assignments is the order of the output, because ordered_json keeps insertion
// order where plain json would sort the keys.
nlohmann::ordered_json CloudSetting::ToJSON() const {
  nlohmann::ordered_json out;
  out["app"] = {{"name", APP.Name}};
  out["storeAndForward"] = {{"bufferSizeBytes", Store.BufferSizeBytes},
                            {"drainFreq", Store.DrainFreq},
                            {"rootDiskProtectMB", Store.RootDiskProtectMB}};
  out["voq"] = {{"clientName", VOQ.ClientName}, {"edition", VOQ.Edition}};
  out["unixSock"] = UnixSock;
  out["remoteCtrlunixSock"] = RemoteCtrlUnixSock;
  out["debug"] = Debug;
  out["tcpAddr"] = TCPAddr;
  out["configFolderPath"] = ConfigFolderPath;
  out["debugFilePath"] = DebugFilePath;
  out["apiPrefix"] = APIPrefix;
  out["remoteAPIPrefix"] = RemoteAPIPrefix;
  out["pluginAPIPrefix"] = PluginAPIPrefix;
  out["appmanIP"] = AppmanIP;
  out["orvantaGatewayMode"] = OrvantaGatewayMode;
  out["rsyslogAddr"] = RsyslogAddr;
  out["keepAllTwinConf"] = KeepAllTwinConf;
  // An empty list is written as null, not as []: the default record prints its two commands but
  // "Services": null.
  out["commands"] = Commands.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(Commands);
  out["Services"] = Services.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(Services);
  return out;
}

CloudSetting DefaultCloudSetting(bool debug, std::string token) {
  CloudSetting s;
  s.APP.Name = "voqclient";
  s.VOQ.ClientName = "ovx-inside";
  s.VOQ.Edition = "1.2";
  s.UnixSock = "/run/ovx/voqclient/connMgmt.sock";
  s.RemoteCtrlUnixSock = "/run/ovx/voqclient/remotectrl.sock";
  s.Debug = debug;
  s.ConfigFolderPath = "/var/orvanta/data/voqclient";
  s.APIPrefix = "/api/v1";
  s.RemoteAPIPrefix = "/api/v1/remotectl";
  s.PluginAPIPrefix = "/api/v1/remotectl/plugins";
  s.AppmanIP = "127.0.0.1:59000";
  s.Commands = {"voq-export", "voq-import"};
  s.APIToken = std::move(token);
  return s;
}

namespace {

// with_token matters only on the call that creates the record. The lock stays held during the
// token fetch, so callers that arrive together wait for one record instead of each building their
// own.
const CloudSetting& BuildCloudSettingOnce(bool with_token) {
  std::lock_guard lock(g_setting_mutex);
  if (!g_setting) {
    const bool debug = corvane::pkg::orvanta::DebugMode();
    g_setting = std::make_unique<CloudSetting>(DefaultCloudSetting(debug, with_token ? getAPIToken("voqclient") : ""));
  }
  return *g_setting;
}

}  // namespace

const CloudSetting& GetCloudSetting() {
  return BuildCloudSettingOnce(true);
}

const CloudSetting& GetCloudSettingWithoutToken() {
  return BuildCloudSettingOnce(false);
}

void SetCloudSettingForTesting(CloudSetting setting) {
  std::lock_guard lock(g_setting_mutex);
  // Moving the owner leaves the record at its address, so references handed out earlier stay
  // valid.
  if (g_setting) g_replaced.push_back(std::move(g_setting));
  g_setting = std::make_unique<CloudSetting>(std::move(setting));
}

}  // namespace voq::internal::util
