#pragma once
// The agent's one process-wide settings record. It holds built-in values only; the outside
// inputs are the platform's debug flag and the API token.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace voq::internal::util {

struct APPMetadata {
  std::string Name;
};

struct StoreInternalSetting {
  std::int64_t BufferSizeBytes = 0;
  std::int64_t DrainFreq = 0;
  std::int64_t RootDiskProtectMB = 0;
};

struct VOQInternalSetting {
  std::string ClientName;
  std::string Edition;
};

struct CloudSetting {
  APPMetadata APP;
  StoreInternalSetting Store;
  VOQInternalSetting VOQ;
  std::string UnixSock;
  std::string RemoteCtrlUnixSock;
  bool Debug = false;
  std::string TCPAddr;
  std::string ConfigFolderPath;
  std::string DebugFilePath;
  std::string APIPrefix;
  std::string RemoteAPIPrefix;
  std::string PluginAPIPrefix;
  std::string AppmanIP;
  bool OrvantaGatewayMode = false;
  std::string RsyslogAddr;
  bool KeepAllTwinConf = false;
  std::vector<std::string> Commands;
  std::string APIToken;  // never written to the JSON form
  std::vector<std::string> Services;

  // True when Commands holds an entry byte-equal to name.
  [[nodiscard]] bool IsSupportCommnad(const std::string& name) const;
  [[nodiscard]] bool IsSupportService(const std::string& name) const;

  // The JSON form, fields in record order, without the API token.
  [[nodiscard]] nlohmann::ordered_json ToJSON() const;
};

// The built-in values, with the given debug flag and token.
CloudSetting DefaultCloudSetting(bool debug, std::string token);

// The shared record; the first call builds it (reads the debug marker, fetches the API token).
const CloudSetting& GetCloudSetting();

// The same record for the tools that never send the token (printing the settings, the console
// monitor): when none exists yet, it is built with an empty token and the platform's
// authentication service is not asked. A later GetCloudSetting returns that record.
const CloudSetting& GetCloudSettingWithoutToken();

// Replaces the shared record. Only for tests and before any task reads it.
void SetCloudSettingForTesting(CloudSetting setting);

// The API token for an application name: from SECRET_ACCESS_KEY when IOTEDGE_MODULEID is set
// (the variable is then removed from the environment), else from the platform's authentication
// service, cached after the first success.
std::string getAPIToken(const std::string& name);

// Forgets the cached token (tests).
void ResetAPITokenCacheForTesting();

}  // namespace voq::internal::util
